// The parameters of one request: the formats, the user fields, AutoTrunc
// and the company. The pools, the condition translation and the data-set
// writer read the separator and the date picture from the TRequestParams
// they are given; TGlobleParams (data/GlobleParams.h) reads them from a
// request and holds them for the length of a call.
#ifndef SHIFT_DATA_REQUESTPARAMS_H_
#define SHIFT_DATA_REQUESTPARAMS_H_

#include <string>

namespace shift {

class TGlobleParams;

struct TRequestParams {
  bool IgnoreError = true;
  std::string DateFormat;
  std::string User;
  std::string Seperator;
  std::string Factory;
  std::string ObjectID;
  std::string Origin;
  bool AutoTrunc = true;
  // The data controller's company database name.
  std::string Database;
  // Whether Database is the company table's answer for Factory, and
  // whether that answer was that it has no such company.
  bool FactoryLookedUp = true;
  bool FactoryUnknown = false;

  // What a new TGlobleParams holds: no company, no formats, IgnoreError
  // true and the gateway configuration's AutoTrunc.
  static TRequestParams Initial();
  // What `params` holds now (the database name of its data controller,
  // empty without one).
  static TRequestParams Save(const TGlobleParams& params);
  // Puts these parameters into `params` (and the database name into its
  // data controller). Runs no statement: the company is not looked up
  // again.
  void Restore(TGlobleParams& params) const;
};

}  // namespace shift

#endif  // SHIFT_DATA_REQUESTPARAMS_H_
