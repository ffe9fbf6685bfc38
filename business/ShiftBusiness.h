// The business object of this library: the work-shift master of the payroll
// module.
#ifndef SHIFT_BUSINESS_SHIFTBUSINESS_H_
#define SHIFT_BUSINESS_SHIFTBUSINESS_H_

#include "business/BusinessBase.h"

namespace shift {

// The base query of the shift master: the shift table PALNO joined with its
// periods PALNP; "$$" marks the company database prefix.
inline constexpr const char kShiftBaseQuery[] =
    " SELECT NO001,NO002,NO003,NP002,NP003,NP004  FROM $$PALNO AS PALNO  LEFT JOIN $$PALNP AS "
    "PALNP ON NO001=NP001 ";

// Registers two operators, in this order: "GetData" (a TGetDataOperater on
// the base query) and "Help".
class TShiftBusiness : public TBusinessBase {
 public:
  TShiftBusiness();
};

}  // namespace shift

#endif  // SHIFT_BUSINESS_SHIFTBUSINESS_H_
