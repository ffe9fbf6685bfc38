// A reference to an operator of a business module, as the operator list
// hands it out with one reference for the caller; released when the holder
// goes. Shared by the one-shot host and the service's workers.
#ifndef SHIFT_HOST_SERVE_OPERATERREF_H_
#define SHIFT_HOST_SERVE_OPERATERREF_H_

#include "ShiftPlugin.h"

namespace shift::serve {

class OperaterRef {
 public:
  OperaterRef() = default;
  ~OperaterRef() {
    if (op_ != nullptr) op_->Release();
  }
  OperaterRef(const OperaterRef&) = delete;
  OperaterRef& operator=(const OperaterRef&) = delete;
  IOperater** out() { return &op_; }
  IOperater* operator->() const { return op_; }
  IOperater* get() const { return op_; }

 private:
  IOperater* op_ = nullptr;
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_OPERATERREF_H_
