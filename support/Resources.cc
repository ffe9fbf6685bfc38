#include "support/Resources.h"

#include <array>

#include "platform/Env.h"
#include "platform/Profile.h"

namespace shift {
namespace {

struct ResEntry {
  const char* key;
  const char* text;
};

// In the order of TResString.
constexpr ResEntry kDefaults[] = {
    {"NotImplemented", "Please implement the function: [Class=%s, function=%s] !"},
    {"NodeNameRequired", "the nodeName is required !"},
    {"DataSetNotAssigned", "The DataSet isnot assigned!"},
    {"NodeNameInvalid", "The node name is invalid!"},
};
constexpr size_t kCount = sizeof(kDefaults) / sizeof(kDefaults[0]);

struct ResTable {
  bool loaded = false;
  std::array<std::string, kCount> texts;
};

ResTable& Table() {
  static ResTable table;
  return table;
}

// "<module folder>/<module file name without its extension>.res.ini".
std::string ResourceFileName() {
  std::string module = Env::Default()->ModuleFileName();
  size_t slash = module.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = module.rfind('.');
  if (dot != std::string::npos && dot > name_start) module.erase(dot);
  return module + ".res.ini";
}

void Load(ResTable& table) {
  for (size_t i = 0; i < kCount; ++i) table.texts[i] = kDefaults[i].text;
  try {
    const std::string file = ResourceFileName();
    if (Env::Default()->FileExists(file)) {
      TIniFile ini(file);
      for (size_t i = 0; i < kCount; ++i) {
        std::string text = ini.ReadString("Strings", kDefaults[i].key, "");
        if (!text.empty()) table.texts[i] = std::move(text);
      }
    }
  } catch (...) {
    // A file that cannot be read leaves the defaults.
  }
  table.loaded = true;
}

}  // namespace

const std::string& LoadResString(TResString id) {
  ResTable& table = Table();
  if (!table.loaded) Load(table);
  return table.texts[static_cast<size_t>(id)];
}

std::string NotImplementedMessage(const std::string& class_name, const std::string& function) {
  // The "%s" place holders take the class and the function name in turn; a
  // replacement text with other "%" sequences is copied as it stands, so a
  // resource file can never make this read arguments that do not exist.
  const std::string& format = LoadResString(TResString::NotImplemented);
  const std::string* args[] = {&class_name, &function};
  size_t next_arg = 0;
  std::string out;
  out.reserve(format.size() + class_name.size() + function.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && next_arg < 2) {
        out += *args[next_arg++];
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

void ReloadResStrings() { Table().loaded = false; }

}  // namespace shift
