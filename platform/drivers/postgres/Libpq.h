// libpq, loaded the first time a PostgreSQL session is made: a process that
// never connects to PostgreSQL does not load it, nor what it brings with it
// (Kerberos, LDAP, TLS), so that a one-request process or a SQLite site
// starts as fast as without the driver. The functions are libpq's own,
// called through this table; the types and constants come from libpq-fe.h.
#ifndef SHIFT_PLATFORM_DRIVERS_POSTGRES_LIBPQ_H_
#define SHIFT_PLATFORM_DRIVERS_POSTGRES_LIBPQ_H_

#include <libpq-fe.h>

namespace shift::db::postgres {

struct Libpq {
  decltype(&::PQcancel) cancel;
  decltype(&::PQclear) clear;
  decltype(&::PQcmdTuples) cmdTuples;
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQenterPipelineMode) enterPipelineMode;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQfmod) fmod;
  decltype(&::PQfname) fname;
  decltype(&::PQfreeCancel) freeCancel;
  decltype(&::PQftype) ftype;
  decltype(&::PQgetCancel) getCancel;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQnfields) nfields;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQpipelineSync) pipelineSync;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQsetSingleRowMode) setSingleRowMode;
  decltype(&::PQsocket) socket;
  decltype(&::PQstatus) status;
};

// The table, loading libpq on first use (thread-safe). Raises
// EDatabaseError (kConnection) when libpq or one of its functions cannot be
// loaded; the next call tries again.
const Libpq& Pq();

}  // namespace shift::db::postgres

#endif  // SHIFT_PLATFORM_DRIVERS_POSTGRES_LIBPQ_H_
