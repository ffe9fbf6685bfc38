// One guard for every optimisation that has a plain way beside it.
//
// A fast path is written as `if (SHIFT_FAST(Name) && ...) { fast } plain`,
// and must give the same answer as the plain way it skips. A build with
// SHIFT_PLAIN_PATHS defined turns every such path off, so that the whole
// test suite can show that the plain ways alone give the same results.
// `Name` names the path for a reader and for a search; it is not a value.
#ifndef SHIFT_PLATFORM_FASTPATH_H_
#define SHIFT_PLATFORM_FASTPATH_H_

#ifdef SHIFT_PLAIN_PATHS
#define SHIFT_FAST(name) false
#else
#define SHIFT_FAST(name) true
#endif

#endif  // SHIFT_PLATFORM_FASTPATH_H_
