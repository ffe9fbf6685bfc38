#include <sqlite3.h>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

EDatabaseError::Kind KindOfResult(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, masks to 10,
  // SQLITE_IOERR, hence kConnection.
  switch (rc & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return EDatabaseError::kConnection;
    case SQLITE_INTERRUPT: return EDatabaseError::kDeadline;
    case SQLITE_AUTH: return EDatabaseError::kRefused;
    default: return EDatabaseError::kStatement;
  }
}

void RaiseError(sqlite3* db, int rc, std::string_view what) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection's error code may lag behind a failure that did not come
  // through it (rc is what the call answered).
  EDatabaseError::Kind kind = KindOfResult(code);
  // SQLITE_OK on the connection also maps to kStatement, so an rc of SQLITE_INTERRUPT still yields
  // kDeadline.
  if (kind == EDatabaseError::kStatement) kind = KindOfResult(rc);
  RaiseError(db, rc, what, kind);
}

void RaiseError(sqlite3* db, int rc, std::string_view what, EDatabaseError::Kind kind) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = codepage::FromUtf8(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::vector<EDatabaseError::Item> items{{code, message}};
  std::string text = "[SQLite] " + message;
  if (!what.empty()) text += " (" + std::string(what) + ")";
  EDatabaseError error(std::move(text), std::move(items), kind);
  // A statement that does not compile was rejected for its text alone.
  error.SetAboutTheTextOnly(kind == EDatabaseError::kStatement && what == "prepare");
  throw error;
}

}  // namespace shift::db::sqlite
