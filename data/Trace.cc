#include "data/Trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Env.h"
#include "platform/Path.h"
#include "support/GatewayConfigU.h"
#include "support/StrUtils.h"

namespace shift {
namespace {

// The switch fixed by the global parameters while they exist.
std::optional<bool> g_fixed_switch;

// The name of the last folder of a folder path that ends with "/".
std::string LastFolderName(const std::string& folder) {
  if (folder.size() < 2) return {};
  const size_t slash = folder.rfind('/', folder.size() - 2);
  return folder.substr(slash + 1, folder.size() - slash - 2);
}

bool EndsWithModi(const std::string& name) {
  return name.size() >= 4 && SameText(std::string_view(name).substr(name.size() - 4), "modi");
}

}  // namespace

void WriteTrace(const std::string& class_name, const std::string& code, const std::string& action,
                const std::string& prop, const std::string& value) {
  try {
    if (!TraceEnabled()) return;
    std::string entry = FormatDateTime("[HH:NN:SS.ZZZ]", Env::Default()->Now());
    entry.reserve(entry.size() + 80 + class_name.size() + code.size() + action.size() +
                  prop.size() + std::min(value.size(), kMaxTraceValueBytes + 64));
    entry += "\r\n[Class ] = " + class_name + " ";
    entry += "\r\n[Code  ] = " + code + " ";
    entry += "\r\n[Action] = " + action + " ";
    entry += "\r\n[Prop  ] = " + prop + " ";
    // A value (a whole response, say) is written up to a bounded prefix,
    // never cutting a character of the code page in half.
    if (value.size() <= kMaxTraceValueBytes) {
      entry += "\r\n[Value ] = " + value + " ";
    } else {
      size_t cut = 0;
      while (cut < value.size()) {
        const size_t next = cut + std::max<size_t>(1, codepage::CharLength(value, cut));
        if (next > kMaxTraceValueBytes) break;
        cut = next;
      }
      entry += "\r\n[Value ] = ";
      entry.append(value, 0, cut);
      entry += "... (" + std::to_string(value.size()) + " bytes, the first " + std::to_string(cut) + " written) ";
    }
    entry += "\r\n\r\n";

    Env* env = Env::Default();
    const std::string file = TraceFileName();
    const std::string folder = file.substr(0, file.rfind('/') + 1);
    if (!env->DirectoryExists(folder) && !env->CreateDirectories(folder)) return;
    env->ClearReadOnly(file);
    env->AppendToFile(file, entry);
  } catch (...) {
    // A trace entry that cannot be written is lost.
  }
}

bool TraceEnabled() {
  if (g_fixed_switch.has_value()) return *g_fixed_switch;
  GatewayConfig->LoadFromFile(GatewayConfigFileName());
  return GatewayConfig->KeepLog;
}

void FixTraceSwitch(bool value) { g_fixed_switch = value; }

void ReleaseTraceSwitch() { g_fixed_switch.reset(); }

std::string TraceFileName() {
  const std::string module = ModuleFileName();
  const size_t slash = module.rfind('/');
  const std::string folder = module.substr(0, slash + 1);  // empty without a "/"
  std::string name = module.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return folder + "Log/" + name + ".Log";
}

void DeleteTraceFile() {
  try {
    // A service that loads the module in several processes starts the trace
    // once itself and sets SHIFT_KEEP_TRACE=1 for them, so that no load
    // removes the entries that another process has written.
    const char* keep = std::getenv("SHIFT_KEEP_TRACE");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) return;
    if (!TraceEnabled()) return;
    const std::string file = TraceFileName();
    Env* env = Env::Default();
    if (env->FileExists(file)) env->DeleteFile(file);
  } catch (...) {
    // The old trace file stays.
  }
}

std::string RootPath() {
  const std::string folder = ModuleFolder();
  const std::string parent = path::Normalize(folder + "../");
  // A library kept in a folder below ".../Modi/" belongs to the installation
  // two levels up, one in any other folder to the installation one level up.
  if (EndsWithModi(LastFolderName(parent))) return path::Normalize(folder + "../../");
  return parent;
}

std::string GatewayConfigFileName() { return RootPath() + "GatewayConfig.ini"; }

std::string DefinitionFileName(const std::string& name) {
  const std::string root = RootPath();
  Env* env = Env::Default();
  std::string file = root + "Modi/Obj/" + name + ".xml";
  if (env->FileExists(file)) return file;
  file = root + "Obj/" + name + ".xml";
  if (env->FileExists(file)) return file;
  return {};
}

}  // namespace shift
