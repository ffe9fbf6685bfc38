// The trace log and the path rules of the installation.
//
// The trace log is one text file beside the module: <module folder>/Log/
// <module name>.Log. Entries are written only while the trace switch is on
// (the gateway configuration's KeepLog). A log line that cannot be written is
// lost silently: no function here ever raises.
//
// The root folder is the host's installation folder, derived from the
// module's folder: the folder above it, or two above when that folder's name
// ends in "Modi" (any letter case). Paths use "/" and folders end with "/".
#ifndef SHIFT_DATA_TRACE_H_
#define SHIFT_DATA_TRACE_H_

#include <cstddef>
#include <string>

namespace shift {

// The most bytes of one value a trace entry holds; a longer value is cut
// there (at a character boundary) and the entry says how long it was.
inline constexpr size_t kMaxTraceValueBytes = 64 * 1024;


// Writes one five-field entry (class, code, action, property, value) with
// the time of day, when the trace is enabled.
void WriteTrace(const std::string& class_name, const std::string& code,
                const std::string& action, const std::string& prop, const std::string& value);

// The fixed switch when one is set, else KeepLog of the gateway
// configuration file (reloaded).
bool TraceEnabled();
void FixTraceSwitch(bool value);
void ReleaseTraceSwitch();

std::string TraceFileName();
// Deletes the trace file when the trace is enabled, so that each load starts
// it afresh; with the environment variable SHIFT_KEEP_TRACE set to "1" the
// existing file is kept (a host that loads the module in several processes
// starts the trace once itself).
void DeleteTraceFile();

std::string RootPath();
std::string GatewayConfigFileName();
// The object definition file of `name`, or empty text when none exists.
std::string DefinitionFileName(const std::string& name);

}  // namespace shift

#endif  // SHIFT_DATA_TRACE_H_
