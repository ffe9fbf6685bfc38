// The module as the supervisor knows it. The supervisor loads it once into
// its own process, before any worker: that load starts the module's trace
// afresh by the module's own rules (its KeepLog, its installation folder,
// its trace file), and the module answers the rules the service follows.
// The workers then load it with SHIFT_KEEP_TRACE=1 and keep the trace.
#ifndef SHIFT_HOST_SERVE_MODULE_H_
#define SHIFT_HOST_SERVE_MODULE_H_

#include <string>

namespace shift::serve {

// What the module answers for itself.
struct ModuleRules {
  // The code page of its texts (IBusiness.GetCodePage).
  std::string code_page;
  // Its statement deadline in seconds, 0 for none
  // (IBusiness.GetStatementDeadline).
  int statement_deadline = 0;
};

// Loads `module` (an absolute path) into this process, with
// SHIFT_KEEP_TRACE unset for that load and set to "1" after it, and asks a
// business object of it for its rules. Throws std::runtime_error when the
// module cannot be loaded or does not answer. The module stays loaded.
ModuleRules LoadModule(const std::string& module);

// The folder of a path, without a trailing "/" ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_MODULE_H_
