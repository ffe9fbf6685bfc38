// The installation a module belongs to, as the module finds it: its
// GatewayConfig.ini, the trace that the service starts afresh once, and the
// statement deadline that bounds a worker's answer.
#ifndef SHIFT_HOST_SERVE_TRACE_H_
#define SHIFT_HOST_SERVE_TRACE_H_

#include <string>

namespace shift::serve {

// The folder of a path, without a trailing "/" ("." for a bare name).
std::string FolderOf(const std::string& path);

// The GatewayConfig.ini of the installation of `module` (an absolute
// path): in the folder above the module's, or two above when that folder's
// name ends in "Modi".
std::string GatewayConfigOf(const std::string& module);

// Starts the module's trace afresh once for the whole service, as one load
// of the module would: the workers load it with SHIFT_KEEP_TRACE=1 and keep
// the file. The trace is on when the installation's GatewayConfig.ini
// exists and its [Options] KeepLog is absent, not a number or not 0.
void StartTrace(const std::string& module);

// [Options] CommandTimeout of the installation, in seconds (30 when it is
// not given; 0: none).
int StatementDeadline(const std::string& module);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_TRACE_H_
