// A worker process of the HTTP service: loads the module once and runs the
// requests that the supervisor sends over its socket, one at a time.
//
// Business objects. The module never frees a business object, so every one
// that a worker asks for stays for the worker's life. A worker keeps one per
// company code it has served, initialised once with that code, and takes at
// most kMaxCompanies of them. A code joins the map only when its first
// request succeeds (Status 0): a code that the company table does not know
// fails its GetData, and its object is kept as the one spare, initialised
// anew for the next unknown code. A request without factory= is served by
// one more object, initialised with no parameter, whose company is the
// request's own Factory. Callers therefore cannot grow a worker beyond
// kMaxCompanies + 3 objects (the map, the spare, that one and the one that
// lists the operators), whatever codes they send.
//
// Isolation. Every request runs on an operator that ResetPools has brought
// back to a new one's state, so that its response is what the one-shot
// host gives for the same request and company, whatever the worker served
// before.
//
// The module answers for its own rules: the code page of its texts
// (IBusiness.GetCodePage), the Status of each response (IOperater.
// GetStatus) and the company each request used (IOperater.GetFactory).
//
// Each business object's operators are looked up once and kept with it, as
// the module's own callers do; a request costs the worker one read of its
// socket, the module's call and one write of the reply, with buffers that
// are kept from one request to the next.

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ShiftPlugin.h"
#include "host/serve/Frame.h"
#include "host/serve/OperaterRef.h"
#include "host/serve/Revision.h"
#include "host/serve/Serve.h"
#include "host/serve/Text.h"

namespace shift::serve {
namespace {

constexpr size_t kMaxCompanies = 64;

// Business objects live until the process ends; this keeps them reachable
// for leak checkers (the module never frees them).
std::vector<IBusiness*>* g_objects = new std::vector<IBusiness*>;

class WorkerError : public std::runtime_error {
 public:
  WorkerError(int http_status, const std::string& message)
      : std::runtime_error(message), http_status_(http_status) {}
  int http_status() const { return http_status_; }

 private:
  int http_status_;
};

class Worker {
 public:
  explicit Worker(const std::string& module) {
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      throw std::runtime_error("cannot load module " + module + ": " +
                               (error != nullptr ? error : "unknown error"));
    }
    void* symbol = dlsym(handle, "GetOperaters");
    if (symbol == nullptr) throw std::runtime_error("module " + module + " does not export GetOperaters");
    get_operaters_ = reinterpret_cast<GetOperatersFunc>(symbol);
    IBusiness* lister = NewBusiness();
    RequireRevision4(lister, module);
    const char* code_page = nullptr;
    Check(lister, lister->GetCodePage(&code_page), "GetCodePage");
    if (code_page == nullptr || *code_page == '\0') throw std::runtime_error("the module names no code page");
    code_page_ = code_page;
    IOperaterList* list = nullptr;
    Check(lister, lister->GetOperaterList(&list), "GetOperaterList");
    int32_t count = 0;
    Check(lister, list->Count(&count), "Count");
    for (int32_t i = 0; i < count; ++i) {
      OperaterRef op;
      Check(lister, list->Items(i, op.out()), "Items");
      const char* name = nullptr;
      Check(lister, op->GetName(&name), "GetName");
      if (!names_.empty()) names_ += '\n';
      names_ += name != nullptr ? name : "";
    }
  }

  const std::string& names() const { return names_; }

  // The reply to one request: HTTP status, the response's Status and the
  // body. Its texts stay valid until the next call.
  struct Reply {
    std::string http_status;
    std::string status;
    std::string body;
    std::string company;  // the company code the module used
  };

  // Runs one request. `code` is the company of factory=, empty when the
  // request names its own: the business object of that code serves it (as
  // the one-shot host's --factory does), or, without one, the object
  // initialised with no parameter, as the one-shot host without --factory.
  // Either way the module reads the request's Factory itself; the company
  // it will use is asked of the operator after SetXML, checked against
  // factory= and reported.
  const Reply& Run(std::string_view operater, std::string_view code, std::string_view request) {
    reply_.company.assign(code);
    try {
      bool trial = false;
      Company& company = code.empty() ? Default() : CompanyFor(std::string(code), &trial);
      std::optional<long> status;
      try {
        Execute(company, operater, code, request, &status);
      } catch (...) {
        if (trial) spare_ = std::move(trial_);
        throw;
      }
      if (trial) {
        if (status && *status == 0)
          companies_.emplace(std::string(code), std::move(trial_));
        else
          spare_ = std::move(trial_);
      }
      if (!status) throw WorkerError(500, "the response has no numeric Status section");
      if (reply_.body.empty() || reply_.body.back() != '\n') reply_.body += '\n';
      reply_.http_status = *status == 0 ? "200" : "422";
      reply_.status = std::to_string(*status);
    } catch (const WorkerError& e) {
      Fail(std::to_string(e.http_status()), e.what());
    } catch (const std::exception& e) {
      Fail("500", e.what());
    }
    return reply_;
  }

 private:
  IBusiness* NewBusiness() {
    IBusiness* business = nullptr;
    get_operaters_(&business);
    if (business == nullptr) throw std::runtime_error("GetOperaters gave no business object");
    g_objects->push_back(business);
    return business;
  }

  // One line of UTF-8 text from a module text in its code page.
  std::string OneLine(const std::string& text) const {
    // Before the module has named its code page the text stays as it is.
    std::string line = code_page_.empty() ? text : ConvertLenient(text, code_page_, "UTF-8");
    for (char& c : line)
      if (c == '\r' || c == '\n') c = ' ';
    return line;
  }

  // Raises a failure status of the interface with the module's last error.
  void Check(IBusiness* business, ShiftHRESULT hr, const std::string& what) {
    if (SHIFT_SUCCEEDED(hr)) return;
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    std::string message = what + " failed (" + text + ")";
    int32_t code = 0;
    const char* error = nullptr;
    if (SHIFT_SUCCEEDED(business->GetLastError(&code, &error)) && error != nullptr && *error != '\0') {
      message += ": " + OneLine(error);
      if (code != 0) message += " [code " + std::to_string(code) + "]";
    }
    throw WorkerError(500, message);
  }

  // A business object with the operators looked up on it so far.
  struct Company {
    IBusiness* business = nullptr;
    std::map<std::string, IOperater*, std::less<>> operaters;

    // Lets go of the kept operators (before the object is initialised
    // for another code).
    void Forget() {
      for (auto& [name, op] : operaters) op->Release();
      operaters.clear();
    }
  };

  void Fail(std::string http_status, std::string message) {
    reply_.http_status = std::move(http_status);
    reply_.status.clear();
    reply_.body = std::move(message);
  }

  // The business object initialised with no parameter, for requests that
  // name their company themselves.
  Company& Default() {
    if (default_.business == nullptr) {
      IBusiness* business = NewBusiness();
      int32_t result = 0;
      Check(business, business->Initialize(nullptr, &result), "Initialize");
      default_.business = business;
    }
    return default_;
  }

  // The business object of `code`; *trial is set when it is not yet kept
  // for the code (see the top of this file): it is then trial_.
  Company& CompanyFor(const std::string& code, bool* trial) {
    auto found = companies_.find(code);
    if (found != companies_.end()) return found->second;
    if (companies_.size() >= kMaxCompanies)
      throw WorkerError(503, "this worker already serves " + std::to_string(kMaxCompanies) +
                                 " company codes and takes no other");
    if (spare_.business == nullptr) spare_.business = NewBusiness();
    // Until its first request succeeds the object stays the spare.
    spare_.Forget();
    std::string params = "<Params><Factory>" + XmlEscape(code) + "</Factory></Params>";
    int32_t result = 0;
    Check(spare_.business, spare_.business->Initialize(params.c_str(), &result), "Initialize for company " + code);
    trial_ = std::move(spare_);
    spare_ = Company();
    *trial = true;
    return trial_;
  }

  // The operator `name` of the company's object, looked up once.
  IOperater* OperaterOf(Company& company, std::string_view name) {
    auto found = company.operaters.find(name);
    if (found != company.operaters.end()) return found->second;
    IOperaterList* list = nullptr;
    Check(company.business, company.business->GetOperaterList(&list), "GetOperaterList");
    OperaterRef op;
    const std::string key(name);
    Check(company.business, list->OperaterByName(key.c_str(), op.out()), "OperaterByName");
    if (op.get() == nullptr) throw WorkerError(404, "the module has no operator named " + key);
    IOperater* kept = op.get();
    *op.out() = nullptr;  // now owned by the map
    company.operaters.emplace(key, kept);
    return kept;
  }

  // Runs the request on an operator brought back to a new one's state,
  // so that nothing of an earlier request holds; the response goes to
  // reply_.body.
  void Execute(Company& company, std::string_view operater, std::string_view code, std::string_view request,
               std::optional<long>* status) {
    IBusiness* business = company.business;
    IOperater* op = OperaterOf(company, operater);
    Check(business, op->ResetPools(), "ResetPools");
    IPool* input = nullptr;
    Check(business, op->GetInputPool(&input), "GetInputPool");
    // The module takes a text that ends with a null byte; the request is
    // copied into a kept buffer for that.
    request_.assign(request);
    // A request that the input pool refuses is still executed: the operator
    // then answers with the refusal in its Error and Status.
    if (SHIFT_SUCCEEDED(input->SetXML(request_.c_str()))) {
      const char* used = nullptr;
      Check(business, op->GetFactory(&used), "GetFactory");
      std::string factory = used != nullptr ? used : "";
      if (factory.empty()) throw WorkerError(400, "no company: give factory=CODE or a Factory element in the request");
      if (!IsPlainCode(factory))
        throw WorkerError(400, "the request's Factory element does not hold a company code of 1 to 32 letters, "
                               "digits, '.', '-' or '_'");
      if (!code.empty() && factory != code)
        throw WorkerError(400, "the request's Factory " + factory + " differs from factory=" + std::string(code));
      reply_.company = std::move(factory);
    }
    ShiftHRESULT executed = op->Execute();
    IPool* output = nullptr;
    Check(business, op->GetOutputPool(&output), "GetOutputPool");
    const char* xml = nullptr;
    Check(business, output->GetXML(&xml), "GetXML");
    if (xml != nullptr)
      reply_.body.assign(xml);
    else
      reply_.body.clear();
    int32_t given = 0;
    if (SHIFT_SUCCEEDED(op->GetStatus(&given)))
      *status = given;
    else
      Check(business, executed, "Execute");
  }

  GetOperatersFunc get_operaters_ = nullptr;
  std::string code_page_;
  std::string names_;
  std::map<std::string, Company> companies_;
  Company spare_;
  Company trial_;
  Company default_;
  std::string request_;
  Reply reply_;
};

}  // namespace

int WorkerMain(int fd, const std::string& module) {
  // The supervisor decides when a worker ends: it closes the socket. Signals
  // meant for the service (a terminal's Ctrl-C reaches the whole process
  // group) must not cut a request short.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  std::optional<Worker> worker;
  try {
    worker.emplace(module);
  } catch (const std::exception& e) {
    WriteFrame(fd, {"failed", e.what()});
    return 2;
  }
  if (!WriteFrame(fd, {"ready", worker->names()})) return 2;
  FrameReader reader;
  std::vector<std::string_view> fields;
  while (reader.Next(fd, &fields)) {
    if (fields.size() != 4 || fields[0] != "run") return 2;
    const Worker::Reply& reply = worker->Run(fields[1], fields[2], fields[3]);
    if (!WriteFrame(fd, {"done", reply.http_status, reply.status, reply.body, reply.company})) return 2;
  }
  return 0;
}

}  // namespace shift::serve
