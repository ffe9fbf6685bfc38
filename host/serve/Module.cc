#include "host/serve/Module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ShiftPlugin.h"
#include "host/serve/Revision.h"

namespace shift::serve {
namespace {

// The business object of the supervisor's load. The module never frees
// business objects; this keeps it reachable for leak checkers.
IBusiness* volatile g_business = nullptr;

// A failure of `what` on `business`, with the module's last error.
std::runtime_error Failure(IBusiness* business, ShiftHRESULT hr, const char* what) {
  char status[16];
  snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
  std::string message = std::string("the module's ") + what + " failed (" + status + ")";
  int32_t code = 0;
  const char* text = nullptr;
  if (SHIFT_SUCCEEDED(business->GetLastError(&code, &text)) && text != nullptr && *text != '\0') {
    message += ": ";
    message += text;
  }
  return std::runtime_error(message);
}

}  // namespace

ModuleRules LoadModule(const std::string& module) {
  // This load is the one that starts the trace afresh, whatever the
  // service's own environment says; every later one keeps it.
  unsetenv("SHIFT_KEEP_TRACE");
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  setenv("SHIFT_KEEP_TRACE", "1", 1);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error("cannot load module " + module + ": " + (error != nullptr ? error : "unknown error"));
  }
  void* symbol = dlsym(handle, "GetOperaters");
  if (symbol == nullptr) throw std::runtime_error("module " + module + " does not export GetOperaters");
  IBusiness* business = nullptr;
  reinterpret_cast<GetOperatersFunc>(symbol)(&business);
  if (business == nullptr) throw std::runtime_error("GetOperaters of " + module + " gave no business object");
  g_business = business;  // never destroyed: kept reachable first
  RequireRevision4(business, module);

  ModuleRules rules;
  const char* code_page = nullptr;
  if (ShiftHRESULT hr = business->GetCodePage(&code_page); SHIFT_FAILED(hr))
    throw Failure(business, hr, "GetCodePage");
  if (code_page == nullptr || *code_page == '\0') throw std::runtime_error("the module names no code page");
  rules.code_page = code_page;
  int32_t seconds = 0;
  if (ShiftHRESULT hr = business->GetStatementDeadline(&seconds); SHIFT_FAILED(hr))
    throw Failure(business, hr, "GetStatementDeadline");
  rules.statement_deadline = seconds < 0 ? 0 : static_cast<int>(seconds);
  return rules;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace shift::serve
