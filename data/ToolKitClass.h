// The data access unit in one include: the data controller and its queries,
// the data-set conversions, the temporary-table output, the global
// parameters, the trace log, the path rules and the translation of
// condition sections into SQL.
#ifndef SHIFT_DATA_TOOLKITCLASS_H_
#define SHIFT_DATA_TOOLKITCLASS_H_

#include "data/ConditionSQL.h"
#include "data/ConditionSQL.h"
#include "data/DataController.h"
#include "data/DataSetXml.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"

#endif  // SHIFT_DATA_TOOLKITCLASS_H_
