#include <sqlite3.h>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

void RaiseError(sqlite3* db, int rc, std::string_view what) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = codepage::FromUtf8(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::vector<EDatabaseError::Item> items{{code, message}};
  std::string text = "[SQLite] " + message;
  if (!what.empty()) text += " (" + std::string(what) + ")";
  throw EDatabaseError(std::move(text), std::move(items));
}

}  // namespace shift::db::sqlite
