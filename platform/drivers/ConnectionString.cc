/*
 * Turns connection text into name and value items, decides from them which driver serves, and
 * rewrites them in the form that driver takes. KindOfConnectionString judges items already parsed,
 * while OdbcConnectionString and LibpqItems take the raw text and run ParseConnectionString on it
 * themselves. Names are compared through SameText, and where a name or one of its aliases occurs
 * twice, the earliest item in the text decides.
 */
#include "platform/drivers/ConnectionString.h"

#include "platform/drivers/Sql.h"

namespace shift::db {

namespace {

// The result is a view into the caller's text. Without the unsigned cast, bytes above 127 would be
// negative where char is signed and would be cut off as blanks.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<ConnectionItem> ParseConnectionString(std::string_view text) {
  std::vector<ConnectionItem> items;
  size_t i = 0;
  while (i < text.size()) {
    // Whichever of the two comes first decides: in `a;b=1` the ";" at 1 ends an item without a
    // value, and parsing goes on at 2.
    size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] == ';') {
      // An item without "=": skipped.
      i = eq == std::string_view::npos ? text.size() : eq + 1;
      continue;
    }
    ConnectionItem item;
    item.name = std::string(Trim(text.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // A quote counts only as the first character after the blanks; further on it is plain text.
    // What stands between the quotes is not trimmed.
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      char quote = text[j++];
      std::string value;
      while (j < text.size()) {
        if (text[j] == quote) {
          // `"a""b"` gives a"b. A value whose quote is never closed runs to the end of the text.
          if (j + 1 < text.size() && text[j + 1] == quote) {
            value.push_back(quote);
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value.push_back(text[j++]);
      }
      item.value = std::move(value);
      // Searching from behind the closing quote keeps a ";" inside the value from ending the item;
      // anything between that quote and the next ";" is dropped.
      size_t end = text.find(';', j);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      size_t end = text.find(';', j);
      if (end == std::string_view::npos) end = text.size();
      item.value = std::string(Trim(text.substr(j, end - j)));
      // Without a further ";" this is one past the size, which still ends the loop.
      i = end + 1;
    }
    if (!item.name.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::string FindConnectionItem(const std::vector<ConnectionItem>& items, std::string_view name) {
  for (const ConnectionItem& item : items)
    if (SameText(item.name, name)) return item.value;
  return std::string();
}

namespace {

bool IsSqlServerProvider(std::string_view provider) {
  // Compared as prefixes so that names with a version suffix match too: SQLNCLI11 counts as
  // SQLNCLI.
  return StartsWithText(provider, "SQLOLEDB") || StartsWithText(provider, "SQLNCLI") ||
         StartsWithText(provider, "MSOLEDBSQL");
}

}  // namespace

DriverKind KindOfConnectionString(const std::vector<ConnectionItem>& items) {
  if (items.empty()) return DriverKind::kNone;
  std::string provider = FindConnectionItem(items, "Provider");
  // A named provider decides alone, whatever DSN or Driver item stands beside it. An empty one
  // counts as absent.
  if (!provider.empty()) {
    if (SameText(provider, "SQLite")) return DriverKind::kSqlite;
    if (SameText(provider, "PostgreSQL")) return DriverKind::kPostgres;
    if (IsSqlServerProvider(provider)) return DriverKind::kOdbc;
    return DriverKind::kUnknownProvider;
  }
  for (const ConnectionItem& item : items)
    if (SameText(item.name, "DSN") || SameText(item.name, "Driver") || SameText(item.name, "FileDSN"))
      return DriverKind::kOdbc;
  return DriverKind::kUnknownProvider;
}

std::string OdbcValue(std::string_view value) {
  bool plain = value.find_first_of(";{}=") == std::string_view::npos && Trim(value).size() == value.size();
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    // `p}w;d` becomes `{p}}w;d}`; a single inner brace would end the value early.
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string OdbcConnectionString(std::string_view text, std::string_view driver) {
  std::vector<ConnectionItem> items = ParseConnectionString(text);
  if (!IsSqlServerProvider(FindConnectionItem(items, "Provider"))) return std::string(text);
  // ADO names (and their aliases) -> ODBC keyword; the first item found wins.
  static const struct {
    const char* ado[4];
    const char* odbc;
  } kMap[] = {{{"Data Source", "Server", "Address", "Addr"}, "Server"},
              {{"Initial Catalog", "Database", nullptr, nullptr}, "Database"},
              {{"User ID", "UID", nullptr, nullptr}, "UID"},
              {{"Password", "PWD", nullptr, nullptr}, "PWD"}};
  // Driver names are always braced: they often hold blanks.
  std::string driver_value = OdbcValue(driver);
  // A plain value holds no "{", so a leading one means that OdbcValue has braced the name already.
  if (driver_value.empty() || driver_value[0] != '{') driver_value = "{" + driver_value + "}";
  std::string out = "Driver=" + driver_value;
  // The order of the items decides, not that of the aliases in a row: `Address=a;Server=b` gives
  // Server=a. OdbcValue keeps a ";" in a value from starting another keyword.
  for (const auto& m : kMap) {
    const ConnectionItem* found = nullptr;
    for (const ConnectionItem& item : items) {
      for (const char* name : m.ado)
        if (name != nullptr && SameText(item.name, name)) found = &item;
      if (found != nullptr) break;
    }
    if (found != nullptr) out.append(";").append(m.odbc).append("=").append(OdbcValue(found->value));
  }
  if (SameText(driver, "FreeTDS")) out.append(";ClientCharset=UTF-8");
  return out;
}

std::vector<ConnectionItem> LibpqItems(std::string_view text) {
  const std::vector<ConnectionItem> items = ParseConnectionString(text);
  static const struct {
    const char* names[5];
    const char* keyword;
  } kMap[] = {{{"Server", "Host", "Data Source", "Address", "Addr"}, "host"},
              {{"Port", nullptr, nullptr, nullptr, nullptr}, "port"},
              {{"Database", "Initial Catalog", nullptr, nullptr, nullptr}, "dbname"},
              {{"UID", "User ID", "User", nullptr, nullptr}, "user"},
              {{"PWD", "Password", nullptr, nullptr, nullptr}, "password"},
              {{"SSLMode", nullptr, nullptr, nullptr, nullptr}, "sslmode"}};
  std::vector<ConnectionItem> out;
  // The result follows the order of kMap, not of the text, with at most one item for each keyword.
  // An item with an empty value is passed on as well.
  for (const auto& m : kMap) {
    for (const ConnectionItem& item : items) {
      bool named = false;
      for (const char* name : m.names) named = named || (name != nullptr && SameText(item.name, name));
      if (named) {
        out.push_back({m.keyword, item.value});
        break;
      }
    }
  }
  return out;
}

}  // namespace shift::db
