// An object definition file: read by the property list (LoadFromFile) and
// the help description, then written as the help document of a business
// object. Loading may refuse the file only with the library's own errors;
// the help document is one well-formed element.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "business/ShiftBusiness.h"
#include "data/GlobleParams.h"
#include "platform/Error.h"
#include "platform/XmlCheck.h"
#include "tests/fuzz/FuzzInstall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shift;
  fuzz::Installation& install = fuzz::Installation::Get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string path = install.Root() + "tmp/Definition.xml";
  install.WriteFile("tmp/Definition.xml", text);
  TShiftBusiness business;
  business.Context().Seperator = "|";
  business.Properties.Company = "01";
  try {
    business.Properties.LoadFromFile(path);
  } catch (const Exception&) {
    // A "Size" that is no number; the definitions read so far stay.
  }
  business.ObjectHelp.LoadFromXML(text);
  try {
    const std::string help = THelpGenerator(&business).Generate();
    if (!xml::IsWellFormedElement(help)) {
      std::fprintf(stderr, "the help document is not well-formed:\n%s\n", help.c_str());
      std::abort();
    }
  } catch (const Exception&) {
    // A value holding the separator escape "&stdd;".
  }
  return 0;
}
