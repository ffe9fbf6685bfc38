#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) {
      char a = text[i + k], b = part[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

EDatabaseError::Kind KindOfDiagnostic(std::string_view sqlstate, std::string_view message) {
  if (sqlstate.substr(0, 2) == "08") return EDatabaseError::kConnection;
  // PostgreSQL: administrator shutdown, crash shutdown, cannot connect now.
  if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") return EDatabaseError::kConnection;
  // The general error with which drivers (psqlODBC among them) report a
  // connection that the server closed.
  if (sqlstate == "HY000" || sqlstate.empty()) {
    for (std::string_view lost : {"server closed the connection", "connection to the server was lost",
                                  "no connection to the server", "could not send data to server",
                                  "could not receive data from server", "connection is not open",
                                  "the connection has been lost", "terminating connection"})
      if (Contains(message, lost)) return EDatabaseError::kConnection;
  }
  if (sqlstate == "HYT00" || sqlstate == "HYT01" || sqlstate == "57014") return EDatabaseError::kDeadline;
  return EDatabaseError::kStatement;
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
