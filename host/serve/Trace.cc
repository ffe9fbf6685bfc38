/*
 * Works out an installation's settings from the module's path alone, by text, without resolving
 * symbolic links. GatewayConfigOf locates the ini file, and both StartTrace and StatementDeadline
 * go through it, so they read the same one. Nothing is cached: each call looks the file up again.
 */
#include "host/serve/Trace.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "host/serve/Ini.h"

namespace shift::serve {
namespace {

// The path with "." and ".." resolved (the module's path is absolute).
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // The result begins and ends with "/", so a file name can be appended directly; no parts give
  // "/".
  std::string out = "/";
  for (const std::string& part : parts) out += part + "/";
  return out;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  // A file directly under "/" gives an empty folder, which is still right once a caller appends
  // "/".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string GatewayConfigOf(const std::string& module) {
  const std::string folder = FolderOf(module) + "/";
  std::string root = Normalize(folder + "../");
  // For /opt/app/XModi/bin/Shift.so root is "/opt/app/XModi/"; searching from before its last "/"
  // yields "XModi/", and the ini is then sought in /opt/app/.
  std::string parent_name = root.size() > 1 ? root.substr(root.rfind('/', root.size() - 2) + 1) : "";
  if (!parent_name.empty()) parent_name.pop_back();
  if (parent_name.size() >= 4 && strcasecmp(parent_name.c_str() + parent_name.size() - 4, "modi") == 0)
    root = Normalize(folder + "../../");
  return root + "GatewayConfig.ini";
}

void StartTrace(const std::string& module) {
  const std::string config = GatewayConfigOf(module);
  if (access(config.c_str(), F_OK) != 0) return;
  bool keep_log = true;
  if (std::optional<std::string> value = IniValue(config, "Options", "KeepLog"))
    if (std::optional<long> number = IniInteger(*value)) keep_log = *number != 0;
  if (!keep_log) return;
  std::string name = module.substr(module.rfind('/') + 1);
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  const std::string trace = FolderOf(module) + "/Log/" + name + ".Log";
  // A missing file is already the wanted state; other failures are reported and the service goes
  // on.
  if (unlink(trace.c_str()) != 0 && errno != ENOENT)
    fprintf(stderr, "gateway serve: cannot delete the trace file %s: %s\n", trace.c_str(), strerror(errno));
}

int StatementDeadline(const std::string& module) {
  std::optional<std::string> value = IniValue(GatewayConfigOf(module), "Options", "CommandTimeout");
  if (!value) return 30;
  std::optional<long> number = IniInteger(*value);
  if (!number) return 30;
  // Negative values mean no limit, and the cap of one day keeps the cast within int.
  if (*number < 0) return 0;
  return *number > 86400 ? 86400 : static_cast<int>(*number);
}

}  // namespace shift::serve
