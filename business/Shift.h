// The library's entry point in C++ form. The binary export for hosts
// (include/ShiftPlugin.h) forwards to it.
#ifndef SHIFT_BUSINESS_SHIFT_H_
#define SHIFT_BUSINESS_SHIFT_H_

#include "business/BusinessBase.h"

namespace shift {

// Stores a new shift business object (TShiftBusiness) with its own "GetData"
// and "Help" operators into `business`. Whatever `business` pointed to
// before is left alone: business objects are not counted. The library keeps
// no reference to the object it hands out.
void GetOperaters(IBusiness*& business);

}  // namespace shift

#endif  // SHIFT_BUSINESS_SHIFT_H_
