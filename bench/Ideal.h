// The least work that gives the bytes of the module's GetData response,
// written in the benchmark itself: the yardsticks the module is measured
// against.
//
// ResponseWriter steps a statement with the SQLite C API, reads typed
// columns and writes the whole response document in one pass per value:
// the separator's escape, the XML escapes and the conversion from UTF-8 to
// the module's code page through a table built once. SmallFloor serves a
// GetData request text the least way: one libxml2 parse, a prepared
// statement kept for the request's shape (reset and bound per request) and
// the response written by a ResponseWriter.
//
// Both cover what the benchmark's requests and data hold; something they
// do not cover (a date picture letter other than y m d h n s, a stored date
// that is not ISO text, a value holding the separator's escape itself, a
// condition type other than IN and EQUAL) throws std::runtime_error rather
// than writing different bytes.
#ifndef SHIFT_BENCH_IDEAL_H_
#define SHIFT_BENCH_IDEAL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace shift::bench {

// The bytes of each character of the Basic Multilingual Plane in a code
// page, built once with iconv. A character the code page lacks is "?".
class CodePageTable {
 public:
  explicit CodePageTable(const std::string& codepage);

  // Appends the code page bytes of the UTF-8 sequence at `p` (at most `n`
  // bytes) to `out` and returns how many bytes of `p` it took (1 for a
  // malformed sequence, written as "?").
  size_t Convert(const unsigned char* p, size_t n, char*& out) const;

  // `text` (UTF-8) in the code page.
  std::string Convert(std::string_view text) const;

 private:
  // Per code point: the number of bytes (0 when unmapped) in the high
  // byte, then up to two bytes.
  std::vector<uint32_t> table_;
};

// A text written in place: `bytes` grows and is kept between uses, so
// that writing again costs no allocation; the text is the first `size`
// bytes.
struct Output {
  std::string bytes;
  size_t size = 0;
  std::string_view View() const { return std::string_view(bytes.data(), size); }
};

// One response document for a separator, a field list, the columns that
// are dates and a date picture, written from a statement's rows.
class ResponseWriter {
 public:
  // `separator`, `fields` and `picture` are UTF-8; `dates[i]` tells whether
  // column i is a date.
  ResponseWriter(const CodePageTable& codepage, std::string_view separator, const std::vector<std::string>& fields,
                 const std::vector<bool>& dates, std::string_view picture);

  // Steps `stmt` to its end and writes the response into `out`. Throws
  // std::runtime_error when SQLite fails or a value is outside what the
  // writer covers.
  void Write(sqlite3_stmt* stmt, Output& out) const;

 private:
  struct DatePiece {
    int from = -1;  // position in "yyyy-mm-dd hh:nn:ss", or -1 for `text`
    int length = 0;
    std::string text;
  };
  enum : uint8_t { kPlain, kEscape, kAmpersand, kControl, kSeparator, kHigh };

  void Text(Output& out, const unsigned char* p, size_t n) const;
  void Date(Output& out, const unsigned char* p, size_t n) const;

  const CodePageTable& codepage_;
  std::string separator_;
  std::string joint_;  // the separator between values, escaped and converted
  std::string head_;   // the document up to the first row
  std::vector<bool> dates_;
  std::vector<DatePiece> picture_;
  uint8_t kind_[256] = {};
};

// The whole GetData the ideal way: `sql` compiled, stepped and written by
// `writer` into `out`.
void WriteIdeal(sqlite3* db, const std::string& sql, const ResponseWriter& writer, Output& out);

// Small GetData requests served the least way on the connection `db`
// (the master database, the company databases attached under their names).
class SmallFloor {
 public:
  // `definition` is the object definition file in the module's code page:
  // it gives each property's field and which properties are dates.
  SmallFloor(sqlite3* db, const CodePageTable& codepage, const std::string& definition);
  ~SmallFloor();
  SmallFloor(const SmallFloor&) = delete;
  SmallFloor& operator=(const SmallFloor&) = delete;

  // The response to the GetData request `request` (in the module's code
  // page); valid until the next call.
  std::string_view Serve(const std::string& request);

  // For each property, whether the definition makes it a date.
  std::vector<bool> Dates(const std::vector<std::string>& properties) const;

 private:
  sqlite3_stmt* Statement(const std::string& sql);

  sqlite3* db_;
  const CodePageTable& codepage_;
  std::map<std::string, std::string> field_of_;  // property -> field
  std::map<std::string, bool> is_date_;          // property -> date
  std::map<std::string, std::string> database_of_;  // factory -> database
  std::map<std::string, sqlite3_stmt*> statements_;  // kept, by text
  Output response_;
};

// Throws std::runtime_error naming `what`, the first differing byte and
// the text around it in both (shown in UTF-8) unless `got` equals `want`.
void CompareBytes(std::string_view want, std::string_view got, const std::string& what);

}  // namespace shift::bench

#endif  // SHIFT_BENCH_IDEAL_H_
