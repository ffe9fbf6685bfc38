// A whole request as a host serves it: a new shift business object,
// initialised for company 01, then each NUL-separated piece of the input as
// one request to "GetData" (the input pool's SetXML, Execute, the output
// pool's GetXML) against the SQLite databases of the installation; the last
// piece also goes to "Help". Every statement is checked as it is logged
// (FuzzInstall.h). The response of every run must be a "Service" document
// with a "Status" section (or fail to be written only for a value that
// holds the separator escape), and no database file may change. Statements
// get one second, responses 64 MB: every request must be answered within
// kRequestSeconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "business/Shift.h"
#include "data/DataController.h"
#include "platform/Error.h"
#include "support/XmlUtils.h"
#include "tests/fuzz/FuzzInstall.h"

namespace {

using namespace shift;

void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kRequestSeconds = 12.0;
#else
constexpr double kRequestSeconds = 3.0;
#endif

void ServeOnce(IOperater& op, const std::string& request);

void Serve(IOperater& op, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  ServeOnce(op, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > kRequestSeconds) Fail("a request outran its deadline:", request.substr(0, 2000));
}

void ServeOnce(IOperater& op, const std::string& request) {
  try {
    op.GetInputPool()->SetXML(request);
  } catch (const Exception&) {
    // A request the input pool refuses (a condition that does not
    // translate, say); a host reports the failure of SetXML.
    return;
  }
  op.Execute();
  std::string response;
  try {
    response = op.GetOutputPool()->GetXML();
  } catch (const Exception& e) {
    // A value that holds the separator escape "&stdd;" (a date written with
    // a picture holding it, say) cannot go into a value list; the host
    // then gets the failure of GetXML with this message. No other failure
    // may keep it from the response.
    if (e.Message().find("[&stdd;]") == std::string::npos)
      Fail("the response cannot be written:", e.Message());
    return;
  }
  xml::Document doc = ParseXMLDocument(response);
  if (doc.DocumentElement().Name() != "Service" ||
      doc.DocumentElement().SelectSingleNode("Status").IsNull())
    Fail("the response is no Service document with a Status:", response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& install = fuzz::Installation::Get();
  IBusiness* raw = nullptr;
  GetOperaters(raw);
  std::unique_ptr<IBusiness> business(raw);
  business->Initialize("<Params><Factory>01</Factory></Params>");
  TBusinessOperaterList& list = business->GetOperaterList();
  IOperater& get_data = *list.OperaterByName("GetData");
  IOperater& help = *list.OperaterByName("Help");

  const std::vector<std::string> requests = fuzz::SplitAtNul(data, size, 4);
  for (const std::string& request : requests) Serve(get_data, request);
  Serve(help, requests.back());

  // The data set of the last run stays open until the next run of its
  // operator; this object has no next run, so its query is freed here.
  auto* op = static_cast<TDataSetGetDataOperaterBase*>(get_data.GetOperater());
  if (op->DataSet != nullptr) op->DataSet->Close();

  static const std::string kStamp = install.DatabaseStamp();
  if (install.DatabaseStamp() != kStamp) Fail("a request wrote to a database", install.DatabaseStamp());
  return 0;
}
