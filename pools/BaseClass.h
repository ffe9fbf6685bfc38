// The pools of the library: the pool base, the pool list and every pool
// class. Include this header to reach any of them.
#ifndef SHIFT_POOLS_BASECLASS_H_
#define SHIFT_POOLS_BASECLASS_H_

#include "pools/BasePool.h"
#include "pools/BufferPools.h"
#include "pools/ConditionPools.h"
#include "pools/ListPools.h"
#include "pools/StrPools.h"

#endif  // SHIFT_POOLS_BASECLASS_H_
