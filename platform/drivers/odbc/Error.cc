#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

EDatabaseError::Kind KindOfDiagnostic(std::string_view sqlstate, std::string_view message) {
  return pg::KindOfDiagnostic(sqlstate, message);
}

void RaiseError(short handle_type, Handle handle, std::string_view what) {
  std::vector<EDatabaseError::Item> items;
  std::string first;
  EDatabaseError::Kind kind = EDatabaseError::kStatement;
  // Class 42 (syntax error or access rule violation) is the engine's
  // judgement of the statement's text; any other may quote a value.
  bool about_text = false;
  for (SQLSMALLINT record = 1; handle != nullptr; ++record) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {0};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(handle_type, handle, record, state, &native, message,
                                 static_cast<SQLSMALLINT>(sizeof message), &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    std::string text = codepage::FromUtf8(reinterpret_cast<const char*>(message));
    std::string entry;
    entry.reserve(text.size() + 8);
    entry.append("[").append(reinterpret_cast<const char*>(state)).append("] ").append(text);
    const std::string_view sqlstate(reinterpret_cast<const char*>(state));
    if (first.empty()) {
      first = entry;
      about_text = sqlstate.substr(0, 2) == "42";
    }
    const EDatabaseError::Kind record_kind =
        KindOfDiagnostic(sqlstate, reinterpret_cast<const char*>(message));
    if (record_kind == EDatabaseError::kConnection)
      kind = EDatabaseError::kConnection;
    else if (record_kind == EDatabaseError::kDeadline && kind == EDatabaseError::kStatement)
      kind = EDatabaseError::kDeadline;
    items.push_back({static_cast<int32_t>(native), entry});
  }
  std::string message = first.empty() ? "ODBC call failed" : first;
  if (!what.empty()) message += " (" + std::string(what) + ")";
  EDatabaseError error(std::move(message), std::move(items), kind);
  error.SetAboutTheTextOnly(kind == EDatabaseError::kStatement && about_text);
  throw error;
}

}  // namespace shift::db::odbc
