/*
 * Fills the operator list during construction, so a new object needs no separate registration
 * step.
 */
#include "business/ShiftBusiness.h"

#include "business/Shift.h"

namespace shift {

TShiftBusiness::TShiftBusiness() {
  auto* get_data = new TGetDataOperater(this);
  get_data->SQL.push_back(kShiftBaseQuery);
  Operaters.Add(get_data);
  Operaters.Add(new THelpOperater(this));
}

// If construction throws, `business` keeps its old value.
void GetOperaters(IBusiness*& business) { business = new TShiftBusiness(); }

}  // namespace shift
