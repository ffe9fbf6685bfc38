/*
 * Opens libpq at run time and fills one process-wide table of its functions. Pq() answers from an
 * atomic pointer once the table is complete; before that, callers line up on a mutex and the first
 * one loads. The pointer is published only after every symbol was found, so no caller sees a
 * half-filled table.
 */
#include "platform/drivers/postgres/Libpq.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/Error.h"

namespace shift::db::postgres {

namespace {

// The library's name as the distribution installs it (libpq5).
constexpr const char kLibpq[] = "libpq.so.5";

// Function is deduced from the table's member, whose type is libpq's own declaration, so the cast
// gives the symbol its right signature. A missing symbol throws and leaves the member unset.
template <class Function>
void Load(void* handle, const char* name, Function* function) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    const std::string message = std::string("The PostgreSQL client library ") + kLibpq + " has no " + name;
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
  }
  *function = reinterpret_cast<Function>(symbol);
}

}  // namespace

const Libpq& Pq() {
  // Every cell of every row is read through the table: once it is loaded,
  // the answer takes no lock.
  static std::atomic<const Libpq*> ready{nullptr};
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // filled table.
  if (const Libpq* loaded = ready.load(std::memory_order_acquire)) return *loaded;
  static std::mutex mutex;
  static Libpq table;
  std::lock_guard<std::mutex> lock(mutex);
  // Another thread may have finished loading while this one waited for the mutex. Relaxed order is
  // enough here, since the mutex already orders the two.
  if (const Libpq* loaded = ready.load(std::memory_order_relaxed)) return *loaded;
  // Kept for the life of the process: sessions and their results hold
  // libpq's memory.
  void* handle = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read at once, because dlerror reports only the latest failure and may return null.
    const char* why = dlerror();
    const std::string message = std::string("The PostgreSQL client library ") + kLibpq +
                                " cannot be loaded: " + (why != nullptr ? why : "unknown error");
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
  }
  // Filled in a local first: when a Load throws, the shared table and the pointer are untouched
  // and the next call starts afresh.
  Libpq loading{};
  Load(handle, "PQcancel", &loading.cancel);
  Load(handle, "PQclear", &loading.clear);
  Load(handle, "PQcmdTuples", &loading.cmdTuples);
  Load(handle, "PQconnectdbParams", &loading.connectdbParams);
  Load(handle, "PQconsumeInput", &loading.consumeInput);
  // A libpq too old for pipeline mode lacks this function and is refused here, before any
  // connection is tried.
  Load(handle, "PQenterPipelineMode", &loading.enterPipelineMode);
  Load(handle, "PQerrorMessage", &loading.errorMessage);
  Load(handle, "PQfinish", &loading.finish);
  Load(handle, "PQfmod", &loading.fmod);
  Load(handle, "PQfname", &loading.fname);
  Load(handle, "PQfreeCancel", &loading.freeCancel);
  Load(handle, "PQftype", &loading.ftype);
  Load(handle, "PQgetCancel", &loading.getCancel);
  Load(handle, "PQgetResult", &loading.getResult);
  Load(handle, "PQgetisnull", &loading.getisnull);
  Load(handle, "PQgetlength", &loading.getlength);
  Load(handle, "PQgetvalue", &loading.getvalue);
  Load(handle, "PQisBusy", &loading.isBusy);
  Load(handle, "PQnfields", &loading.nfields);
  Load(handle, "PQntuples", &loading.ntuples);
  Load(handle, "PQpipelineSync", &loading.pipelineSync);
  Load(handle, "PQresultErrorField", &loading.resultErrorField);
  Load(handle, "PQresultErrorMessage", &loading.resultErrorMessage);
  Load(handle, "PQresultStatus", &loading.resultStatus);
  Load(handle, "PQsendQueryParams", &loading.sendQueryParams);
  Load(handle, "PQsetNoticeProcessor", &loading.setNoticeProcessor);
  Load(handle, "PQsetSingleRowMode", &loading.setSingleRowMode);
  Load(handle, "PQsocket", &loading.socket);
  Load(handle, "PQstatus", &loading.status);
  table = loading;
  ready.store(&table, std::memory_order_release);
  return table;
}

}  // namespace shift::db::postgres
