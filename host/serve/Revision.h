// The revision of the binary interface that the hosts need: they call
// slots of revision 4 (ResetPools, GetFactory, GetCodePage,
// GetStatementDeadline, GetStatus), which a module of an earlier revision
// does not have. Shared by the one-shot host and the service.
#ifndef SHIFT_HOST_SERVE_REVISION_H_
#define SHIFT_HOST_SERVE_REVISION_H_

#include <stdexcept>
#include <string>

#include "ShiftPlugin.h"

namespace shift::serve {

// Raises std::runtime_error, naming `module`, unless the business object of
// the module answers IID_IShiftRevision4.
inline void RequireRevision4(IBusiness* business, const std::string& module) {
  void* same = nullptr;
  if (business->QueryInterface(&IID_IShiftRevision4, &same) == SHIFT_S_OK && same == business) return;
  throw std::runtime_error("module " + module +
                           " implements an earlier revision of the interface than this host needs (4)");
}

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_REVISION_H_
