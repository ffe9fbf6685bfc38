#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

void RaiseError(short handle_type, Handle handle, std::string_view what) {
  std::vector<EDatabaseError::Item> items;
  std::string first;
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
    if (first.empty()) first = entry;
    items.push_back({static_cast<int32_t>(native), entry});
  }
  std::string message = first.empty() ? "ODBC call failed" : first;
  if (!what.empty()) message += " (" + std::string(what) + ")";
  throw EDatabaseError(std::move(message), std::move(items));
}

}  // namespace shift::db::odbc
