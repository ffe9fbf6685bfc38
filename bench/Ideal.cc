/*
 * Turns the rows of a SQLite statement into an XML response in a chosen code page, and answers
 * small XML requests by translating them to SQL. A CodePageTable is built first and must outlive
 * the ResponseWriter and SmallFloor objects, which hold references to it. ResponseWriter prepares
 * the fixed parts of the document in its constructor, and Write then appends head, rows and tail
 * to an Output whose buffer is reused. SmallFloor::Serve parses a request, builds SQL with
 * parameters, takes the statement from its cache, binds the values and hands it to a new
 * ResponseWriter. Failures are reported as std::runtime_error.
 */
#include "bench/Ideal.h"

#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace shift::bench {

namespace {

// A value that already holds this text is refused by Text, because in the output it could not be
// told from an escaped separator.
constexpr std::string_view kStdd = "&stdd;";
// Written where the separator occurs inside a value. Its ten bytes are the longest output for one
// input byte, and Text sizes its buffer by that.
constexpr std::string_view kEscapedStdd = "&amp;stdd;";
// Stops inside the open Field attribute: the ResponseWriter constructor adds the field names and
// the closing quote, and Write closes the tag.
constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE SC [\n<!ENTITY stdd \"&amp;stdd;\">\n]>\n"
    "<Service><Data><DataSet Field=\"";
constexpr std::string_view kRowsTail = "</DataSet></Data><Error/><Status>0</Status></Service>\n";
// Begins with "/>" because without rows Write never writes the ">" that opens the DataSet's
// content.
constexpr std::string_view kEmptyTail = "/></Data><Error/><Status>0</Status></Service>\n";
constexpr std::string_view kRowHead = "<Row Data=\"";
constexpr std::string_view kRowTail = "\"/>";
// The stored text a date is read from; a date without a time of day has
// zeros there.
constexpr char kIsoTemplate[] = "0000-00-00 00:00:00";
// 19 characters, without the terminating NUL.
constexpr size_t kIsoLength = sizeof kIsoTemplate - 1;
constexpr char kZeroDate[] = "1899-12-30 00:00:00";

// Gives nullptr for a byte that needs no escape. Text uses the result unchecked for the bytes its
// kind table marks, so the characters here and those marked in the ResponseWriter constructor must
// stay the same.
const char* AttributeEscape(unsigned char b) {
  switch (b) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return nullptr;
  }
}

// Room for `need` more bytes after the text of `out`; the place to write.
char* Room(Output& out, size_t need) {
  // The subtraction cannot wrap, since `size` never exceeds the buffer's length. Doubling keeps
  // the number of reallocations low: an empty Output asked for 40 bytes gets 4096, a full one of
  // 4096 gets 8192. A resize may move the buffer, so a pointer from an earlier call is dead after
  // this one. `size` is left for the caller to advance.
  if (out.bytes.size() - out.size < need)
    out.bytes.resize(std::max({out.bytes.size() * 2, out.size + need, size_t{4096}}));
  return out.bytes.data() + out.size;
}

// `text` must not lie in `out` itself, as Room may move the buffer before the copy.
void Append(Output& out, std::string_view text) {
  memcpy(Room(out, text.size()), text.data(), text.size());
  out.size += text.size();
}

// `text` (UTF-8) escaped for an attribute value and converted, as a
// constant part of the document.
std::string EscapedAttribute(const CodePageTable& codepage, std::string_view text) {
  // The escapes are plain ASCII, which Convert passes through unchanged, so escaping can come
  // before the conversion.
  std::string utf8;
  for (char c : text) {
    const char* escape = AttributeEscape(static_cast<unsigned char>(c));
    if (escape != nullptr)
      utf8 += escape;
    else
      utf8 += c;
  }
  return codepage.Convert(utf8);
}

// Writes straight into the 40 bytes reserved from Room; the longest form, a sign, 15 digits, a
// point and a three-digit exponent, stays well below that.
void AppendFloat(Output& out, double value) {
  char* o = Room(out, 40);
  // Whole numbers are written without point or exponent: 3.0 gives "3", and -0.0 gives "0" through
  // the integer cast. The bound also keeps the cast within int64_t and turns infinity away.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    out.size += static_cast<size_t>(std::to_chars(o, o + 40, static_cast<int64_t>(value)).ptr - o);
    return;
  }
  // 15 significant digits; the exponent form from 1E15 up and below 1E-5,
  // written "d.dddE-6". to_chars's general form switches below 1e-4, so
  // an exponent of -5 is written out in full here.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr;
  const std::string_view s(buf, static_cast<size_t>(end - buf));
  // No 'e' means the fixed form, which is used as it stands: 0.25 stays "0.25".
  const size_t e = s.find('e');
  std::string text;
  if (e == std::string_view::npos) {
    text = s;
  } else {
    int exponent = 0;
    // from_chars does not accept a leading '+', so it is skipped, while a '-' is left for it to
    // read. Going through an int also drops the leading zero: "1.5e-06" gives -6 and ends as
    // "1.5E-6", and "1e+15" ends as "1E15".
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    const std::string_view mantissa = s.substr(0, e);
    // The point is taken out of the mantissa and four zeros are put before its digits: 1.234e-05
    // has the digits "1234" and becomes "0.00001234".
    if (exponent == -5) {
      const bool negative = mantissa[0] == '-';
      std::string digits;
      for (char c : mantissa.substr(negative ? 1 : 0))
        if (c != '.') digits += c;
      // Built by appending (operator+ on a literal draws a false -Wrestrict
      // from g++ 12).
      if (negative) text += '-';
      text += "0.0000";
      text += digits;
    } else {
      text = mantissa;
      text += 'E';
      text += std::to_string(exponent);
    }
  }
  memcpy(o, text.data(), text.size());
  out.size += text.size();
}

// Used for error messages, so it never fails: with an unknown code page the text comes back
// unchanged, and a byte that cannot be converted shows as '?'.
std::string ToUtf8Lossy(std::string_view text, const std::string& codepage) {
  iconv_t cd = iconv_open("UTF-8", codepage.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    char buf[256];
    char* to = buf;
    size_t room = sizeof buf;
    size_t rc = iconv(cd, &in, &left, &to, &room);
    // Kept before the result is looked at, because iconv may have converted part of the input
    // before it stopped.
    out.append(buf, static_cast<size_t>(to - buf));
    // E2BIG only means that `buf` is full, and the next round goes on from where `in` now stands.
    // On any other error one input byte is skipped, which also makes sure that the loop ends.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += '?';
      ++in;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string ModuleCodePage() {
  const char* env = getenv("SHIFT_CODEPAGE");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : "GBK";
}

// Owners of libxml2 and SQLite objects.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Accepts a null node, so the result of Child can be passed on directly; an absent element then
// reads like an empty one.
std::string Content(const xmlNode* node) {
  if (node == nullptr) return "";
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  // libxml2 hands out a copy that the caller must free, here after the text has been taken into
  // `out`.
  xmlFree(text);
  return out;
}

// A missing attribute and an empty one both give "".
std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

// The type is tested first because the children of an element also include text nodes, such as the
// white space between tags.
bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Looks at direct children only and gives the first match. `parent` must not be null.
const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next)
    if (Named(n, name)) return n;
  return nullptr;
}

// `separator` must not be empty: find would hit at the same position forever. Serve checks this
// before it calls. Empty pieces are kept, so "a;;b" at ";" gives "a", "" and "b", while an empty
// text gives no pieces at all.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(separator, pos)) != std::string::npos; pos = hit + separator.size())
    pieces.push_back(text.substr(pos, hit - pos));
  pieces.push_back(text.substr(pos));
  return pieces;
}

}  // namespace

// ---------------------------------------------------------------------------

CodePageTable::CodePageTable(const std::string& codepage) : table_(0x10000, 0) {
  iconv_t cd = iconv_open(codepage.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv for " + codepage);
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form; their entries stay 0.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char utf8[3];
    size_t n;
    if (cp < 0x80) {
      utf8[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
      utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else {
      utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
      utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    }
    char out[8];
    char* in = utf8;
    char* to = out;
    size_t in_left = n, out_left = sizeof out;
    // Puts the converter back into its initial state, so that a character that failed cannot
    // affect the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // The entry stays 0, which Convert writes as '?'.
    if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<size_t>(-1)) continue;
    const size_t length = sizeof out - out_left;
    if (length == 0 || length > 2) continue;
    // Length and bytes are packed into one number, so a lookup needs a single read. In GBK, U+4E2D
    // is the bytes D6 D0 and gives 0x2D6D0; 'A' has one byte and gives 0x14100.
    uint32_t entry = static_cast<uint32_t>(length) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(out[0])) << 8;
    if (length == 2) entry |= static_cast<unsigned char>(out[1]);
    table_[cp] = entry;
  }
  iconv_close(cd);
}

// `n` must be at least 1. No branch writes more bytes than it takes from `p`, so a buffer as long
// as the input is enough; the string overload relies on that. The caller moves on by the returned
// length, while `out` is moved here.
size_t CodePageTable::Convert(const unsigned char* p, size_t n, char*& out) const {
  const unsigned b0 = p[0];
  uint32_t cp;
  size_t length;
  if (b0 < 0x80) {
    *out++ = static_cast<char>(b0);
    // Lead bytes C0 and C1 are left out, as they could only start overlong forms; they end in the
    // last branch as malformed. The tests of `n` keep a sequence cut off at the end from being
    // read past it.
    return 1;
  } else if (b0 >= 0xC2 && b0 < 0xE0 && n >= 2 && (p[1] & 0xC0) == 0x80) {
    cp = (b0 & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    length = 2;
  } else if (b0 >= 0xE0 && b0 < 0xF0 && n >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    cp = (b0 & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    length = 3;
    // Overlong forms and surrogates are well-formed by their bits but name no character. They are
    // taken as a whole, so three bytes give one '?', not three.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0;
  } else if (b0 >= 0xF0 && b0 < 0xF5 && n >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
             (p[3] & 0xC0) == 0x80) {
    // Beyond the Basic Multilingual Plane: not in a double-byte code page.
    cp = 0;
    length = 4;
  } else {
    *out++ = '?';
    return 1;
  }
  // 0 can stand for "no character" here, because a real NUL byte has already left through the
  // ASCII branch.
  const uint32_t entry = cp != 0 ? table_[cp] : 0;
  switch (entry >> 16) {
    case 1: *out++ = static_cast<char>(entry >> 8); break;
    case 2:
      *out++ = static_cast<char>(entry >> 8);
      *out++ = static_cast<char>(entry);
      break;
    default: *out++ = '?'; break;
  }
  return length;
}

std::string CodePageTable::Convert(std::string_view text) const {
  std::string out(text.size() + 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // `o` is moved on by each call, and the resize below cuts the string to what was written.
  for (size_t i = 0; i < text.size();) i += Convert(p + i, text.size() - i, o);
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// ---------------------------------------------------------------------------

ResponseWriter::ResponseWriter(const CodePageTable& codepage, std::string_view separator,
                               const std::vector<std::string>& fields, const std::vector<bool>& dates,
                               std::string_view picture)
    : codepage_(codepage), separator_(separator), dates_(dates) {
  // The order of these assignments matters, since later ones overwrite earlier ones: tab, line
  // feed and carriage return are first controls and then escapes, '&' gets its own kind, and the
  // separator's first byte wins over all. Bytes not set here stay kPlain, which is 0.
  for (int b = 0; b < 0x20; ++b) kind_[b] = kControl;
  for (unsigned char b : std::string_view("&<>\"\t\n\r")) kind_[b] = kEscape;
  kind_[static_cast<unsigned char>('&')] = kAmpersand;
  for (int b = 0x80; b < 0x100; ++b) kind_[b] = kHigh;
  // Only the first byte is marked; Text compares the rest when it meets it.
  if (!separator_.empty()) kind_[static_cast<unsigned char>(separator_[0])] = kSeparator;

  // Must be ready before the loop below, which puts it between the field names.
  joint_ = EscapedAttribute(codepage, separator_);
  head_ = kDocumentHead;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) head_ += joint_;
    head_ += EscapedAttribute(codepage, fields[i]);
  }
  head_ += '"';

  // The picture as pieces of the stored text and literals. "mm" after an
  // hour is minutes.
  bool after_hour = false;
  // Each run of one letter becomes a piece cut from the stored date, and each other character a
  // literal. "yyyy/mm/dd hh:mm" gives positions 0, 5, 8, 11 and 14 with "-", "-", " " and ":"
  // between them.
  for (size_t i = 0; i < picture.size();) {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(picture[i])));
    if (!isalpha(static_cast<unsigned char>(c))) {
      // A slash in the picture is written as a hyphen.
      std::string literal(1, c == '/' ? '-' : picture[i]);
      picture_.push_back({-1, 0, EscapedAttribute(codepage, literal)});
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < picture.size() && tolower(static_cast<unsigned char>(picture[i + run])) == c) ++run;
    DatePiece piece;
    // `from` counts within "yyyy-mm-dd hh:nn:ss"; a two-digit year therefore starts at 2, so 2024
    // gives "24".
    if (c == 'y' && run == 4) piece = {0, 4, ""};
    else if (c == 'y' && run == 2) piece = {2, 2, ""};
    else if (c == 'm' && run == 2) piece = {after_hour ? 14 : 5, 2, ""};
    else if (c == 'd' && run == 2) piece = {8, 2, ""};
    else if (c == 'h' && run == 2) piece = {11, 2, ""};
    else if (c == 'n' && run == 2) piece = {14, 2, ""};
    else if (c == 's' && run == 2) piece = {17, 2, ""};
    else throw std::runtime_error("the ideal writer does not cover the date picture " + std::string(picture));
    // Set by letter runs alone, so the colon in "hh:mm" does not clear it, while any other letter
    // run does.
    after_hour = c == 'h';
    picture_.push_back(piece);
    i += run;
  }
}

// Sorts each byte by its kind and writes through a raw pointer into space reserved once. Nothing
// in the loop may call Room, as that could move the buffer under `o`.
void ResponseWriter::Text(Output& out, const unsigned char* p, size_t n) const {
  // At most ten bytes for one: the separator's escape.
  char* const start = Room(out, n * kEscapedStdd.size() + 16);
  char* o = start;
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    uint8_t kind = kind_[b];
    if (kind == kSeparator) {
      // The length is compared first, so that memcmp never reads past the end of the value.
      if (separator_.size() <= n - i && memcmp(p + i, separator_.data(), separator_.size()) == 0) {
        if (b == '&' && kStdd.size() <= n - i && memcmp(p + i, kStdd.data(), kStdd.size()) == 0)
          throw std::runtime_error("a value holds the separator's escape");
        memcpy(o, kEscapedStdd.data(), kEscapedStdd.size());
        o += kEscapedStdd.size();
        i += separator_.size();
        continue;
      }
      // The byte starts the separator but the rest does not follow, so it needs the kind that the
      // separator's mark replaced in the table. With the separator "||", the '|' in "a|b" comes
      // out as kPlain and is written as it is.
      kind = b >= 0x80 ? kHigh : b < 0x20 ? kControl : AttributeEscape(b) == nullptr ? kPlain : b == '&' ? kAmpersand : kEscape;
    }
    switch (kind) {
      case kPlain:
        *o++ = static_cast<char>(b);
        ++i;
        break;
      case kHigh:
        // Convert takes the whole sequence and moves `o`. It is given only the bytes that remain,
        // so a character cut off at the end becomes '?'.
        i += codepage_.Convert(p + i, n - i, o);
        break;
      case kControl:
        *o++ = '?';
        ++i;
        break;
      case kAmpersand:
        if (kStdd.size() <= n - i && memcmp(p + i, kStdd.data(), kStdd.size()) == 0)
          throw std::runtime_error("a value holds the separator's escape");
        [[fallthrough]];
      // Reached by kEscape and by an '&' that passed the test above.
      default: {
        const char* escape = AttributeEscape(b);
        const size_t length = strlen(escape);
        memcpy(o, escape, length);
        o += length;
        ++i;
        break;
      }
    }
  }
  // Counted only at the end, so a throw in the loop leaves `size` as it was.
  out.size += static_cast<size_t>(o - start);
}

// The value is laid over the zero template, and the picture's pieces are then cut from the result.
// "2024-05-17" becomes "2024-05-17 00:00:00", which the picture "dd/mm/yyyy" writes as
// "17-05-2024".
void ResponseWriter::Date(Output& out, const unsigned char* p, size_t n) const {
  if (n != 10 && n != kIsoLength)
    throw std::runtime_error("the ideal writer does not cover the stored date " +
                             std::string(reinterpret_cast<const char*>(p), n));
  char iso[kIsoLength];
  memcpy(iso, kIsoTemplate, kIsoLength);
  memcpy(iso, p, n);
  for (const DatePiece& piece : picture_) {
    if (piece.from >= 0)
      Append(out, std::string_view(iso + piece.from, static_cast<size_t>(piece.length)));
    else
      Append(out, piece.text);
  }
}

void ResponseWriter::Write(sqlite3_stmt* stmt, Output& out) const {
  // Drops the old text but keeps its buffer.
  out.size = 0;
  Append(out, head_);
  const int columns = sqlite3_column_count(stmt);
  // The loops below index dates_ and `floating` by column, so the counts must agree before the
  // first row.
  if (static_cast<size_t>(columns) != dates_.size())
    throw std::runtime_error("the statement has " + std::to_string(columns) + " columns instead of " +
                             std::to_string(dates_.size()));
  // Columns declared with a floating-point or numeric type give floating
  // numbers, even for a value SQLite stores as an integer.
  std::vector<bool> floating(dates_.size());
  for (int c = 0; c < columns; ++c) {
    // SQLite gives a null type for a column that is an expression; it counts as not floating. The
    // match is by substring in upper case, so "decimal(16,3)" is found through "DEC".
    std::string type = sqlite3_column_decltype(stmt, c) != nullptr ? sqlite3_column_decltype(stmt, c) : "";
    for (char& ch : type) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const char* kind : {"REAL", "FLOA", "DOUB", "NUM", "DEC"})
      if (type.find(kind) != std::string::npos) floating[static_cast<size_t>(c)] = true;
  }
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The DataSet's tag is closed only when a first row exists; otherwise kEmptyTail closes it as
    // an empty element.
    if (rows++ == 0) Append(out, ">");
    Append(out, kRowHead);
    for (int c = 0; c < columns; ++c) {
      // Written before the null checks below, so a null keeps its place: 1, null, 3 with the
      // separator ";" gives "1;;3".
      if (c > 0) Append(out, joint_);
      const int type = sqlite3_column_type(stmt, c);
      if (dates_[static_cast<size_t>(c)]) {
        // A null date is the zero date-time.
        if (type == SQLITE_NULL) {
          Date(out, reinterpret_cast<const unsigned char*>(kZeroDate), kIsoLength);
          continue;
        }
        if (type != SQLITE_TEXT) throw std::runtime_error("the ideal writer covers dates stored as text only");
        // The text is asked for before its length, as sqlite3_column_bytes then reports the size
        // of that very text.
        const unsigned char* text = sqlite3_column_text(stmt, c);
        Date(out, text, static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      } else if (type == SQLITE_NULL) {
        continue;
      } else if (type == SQLITE_INTEGER && floating[static_cast<size_t>(c)]) {
        AppendFloat(out, static_cast<double>(sqlite3_column_int64(stmt, c)));
      } else if (type == SQLITE_INTEGER) {
        // The longest int64_t takes 20 characters with its sign.
        char* o = Room(out, 24);
        out.size += static_cast<size_t>(std::to_chars(o, o + 24, sqlite3_column_int64(stmt, c)).ptr - o);
      } else if (type == SQLITE_FLOAT) {
        AppendFloat(out, sqlite3_column_double(stmt, c));
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        Text(out, text, static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    Append(out, kRowTail);
  }
  // The loop also ends on an error, which only this test tells from the end of the rows. `out`
  // then holds an unfinished document.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt)));
  Append(out, rows > 0 ? kRowsTail : kEmptyTail);
}

// Compiles the statement anew on each call, unlike SmallFloor, which keeps its statements.
void WriteIdeal(sqlite3* db, const std::string& sql, const ResponseWriter& writer, Output& out) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db)) + ": " + sql);
  // Finalizes the statement also when Write throws.
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
  writer.Write(stmt.get(), out);
}

// ---------------------------------------------------------------------------

SmallFloor::SmallFloor(sqlite3* db, const CodePageTable& codepage, const std::string& definition)
    : db_(db), codepage_(codepage) {
  // Nothing is fetched over the network while parsing. The maps below hold copies, so the document
  // can go at the end of the constructor.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(definition.data(), static_cast<int>(definition.size()),
                                                     nullptr, nullptr, XML_PARSE_NONET));
  const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
  const xmlNode* list = root != nullptr ? Child(root, "PropertyList") : nullptr;
  if (list == nullptr) throw std::runtime_error("the object definition has no property list");
  for (const xmlNode* n = list->children; n != nullptr; n = n->next) {
    if (!Named(n, "Property")) continue;
    const std::string id = Attribute(n, "ID");
    field_of_[id] = Attribute(n, "Field");
    is_date_[id] = Attribute(n, "Type") == "D";
  }
}

// The connection is not closed here; it belongs to the caller and must stay open until these
// statements are finalized.
SmallFloor::~SmallFloor() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
}

// Gives one entry per property in the same order, as ResponseWriter expects. An unknown property
// counts as no date instead of throwing.
std::vector<bool> SmallFloor::Dates(const std::vector<std::string>& properties) const {
  std::vector<bool> dates;
  for (const std::string& property : properties) {
    auto it = is_date_.find(property);
    dates.push_back(it != is_date_.end() && it->second);
  }
  return dates;
}

// The SQL text is the key, so requests that differ only in their values share a statement, while
// IN lists of different lengths get one each. A kept statement may still stand where its last use
// left it, so callers reset it before binding. The map owns the result.
sqlite3_stmt* SmallFloor::Statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
  statements_[sql] = stmt;
  return stmt;
}

std::string_view SmallFloor::Serve(const std::string& request) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(request.data(), static_cast<int>(request.size()), nullptr, nullptr, XML_PARSE_NONET));
  const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) throw std::runtime_error("the small floor cannot read the request");
  const std::string factory = Content(Child(root, "Factory"));
  const std::string separator = Content(Child(root, "Seperator"));
  const std::string picture = Content(Child(root, "DateFormat"));
  // Split cannot work with an empty separator.
  if (separator.empty()) throw std::runtime_error("the small floor needs a separator");

  // Names from the request reach the SQL only through this map; a property the definition lacks
  // throws.
  auto field = [&](const std::string& property) -> const std::string& {
    auto it = field_of_.find(property);
    if (it == field_of_.end()) throw std::runtime_error("the small floor knows no property " + property);
    return it->second;
  };
  std::vector<std::string> properties = Split(Content(Child(root, "PropertyList")), separator);
  std::string sql = "SELECT ";
  for (size_t i = 0; i < properties.size(); ++i) {
    sql += (i > 0 ? "," : "") + field(properties[i]);
  }

  // Each factory is looked up once and then remembered for the life of the object.
  auto known = database_of_.find(factory);
  if (known == database_of_.end()) {
    sqlite3_stmt* lookup = Statement("SELECT MB003 FROM KVTMB WHERE MB001 = ?");
    sqlite3_reset(lookup);
    // SQLITE_STATIC makes SQLite use the string where it is, so `factory` must stay unchanged
    // while the statement runs.
    sqlite3_bind_text(lookup, 1, factory.data(), static_cast<int>(factory.size()), SQLITE_STATIC);
    if (sqlite3_step(lookup) != SQLITE_ROW) throw std::runtime_error("no company " + factory);
    // Copied into the map before the reset below, which ends the life of the column's text.
    known = database_of_.emplace(factory, reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0))).first;
    sqlite3_reset(lookup);
  }
  const std::string& database = known->second;
  sql += " FROM \"" + database + "\".PALNO AS PALNO LEFT JOIN \"" + database +
         "\".PALNP AS PALNP ON NO001=NP001";

  // The condition with a parameter for each value.
  std::vector<std::string> values;
  // Takes itself as a parameter because a lambda has no name to call itself by. Each value is
  // pushed when its "?" is written, from left to right, and the binding further down depends on
  // that order.
  auto translate = [&](auto& self, const xmlNode* node) -> std::string {
    if (Named(node, "Group")) {
      const std::string type = Attribute(node, "Type");
      if (type != "and" && type != "or") throw std::runtime_error("the small floor covers and/or groups only");
      std::string out;
      for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        out += (out.empty() ? "(" : " " + type + " ") + self(self, n);
      }
      // Two conditions A and B in an "and" group give "(A and B)". A group without elements
      // becomes a condition that is always true.
      return out.empty() ? "(1=1)" : out + ")";
    }
    if (!Named(node, "Property")) throw std::runtime_error("the small floor covers groups and properties only");
    const std::string& name = field(Attribute(node, "Name"));
    const std::string type = Attribute(node, "Type");
    const std::string value = Attribute(node, "Value");
    if (type == "EQUAL") {
      values.push_back(value);
      return name + " = ?";
    }
    if (type != "IN") throw std::runtime_error("the small floor covers IN and EQUAL only");
    std::string out = name + " IN (";
    // The value "x;y" with the separator ";" gives "IN (?,?)" and two values. An empty value gives
    // "IN ()", which SQLite accepts and which matches no row.
    for (const std::string& item : Split(value, separator)) {
      values.push_back(item);
      out += out.back() == '(' ? "?" : ",?";
    }
    return out + ")";
  };
  if (const xmlNode* condition = Child(root, "Condition")) {
    for (const xmlNode* n = condition->children; n != nullptr; n = n->next)
      if (n->type == XML_ELEMENT_NODE) sql += " WHERE " + translate(translate, n);
  }
  const std::vector<std::string> order = Split(Content(Child(root, "OrderList")), separator);
  for (size_t i = 0; i < order.size(); ++i) sql += (i == 0 ? " ORDER BY " : ",") + field(order[i]);

  sqlite3_stmt* stmt = Statement(sql);
  // SQLite refuses to bind to a statement that is in the middle of its rows, as one is when an
  // earlier Write threw.
  sqlite3_reset(stmt);
  // Parameters count from 1. `values` is complete by now, so its strings no longer move, and they
  // live until the stepping is done.
  for (size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                      SQLITE_STATIC);
  const ResponseWriter writer(codepage_, separator, properties, Dates(properties), picture);
  writer.Write(stmt, response_);
  // Ends the read on the database, so the kept statement holds no lock between requests.
  sqlite3_reset(stmt);
  return response_.View();
}

// ---------------------------------------------------------------------------

void CompareBytes(std::string_view want, std::string_view got, const std::string& what) {
  // What follows is needed only for the message.
  if (want == got) return;
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  // Shows up to 80 bytes on each side of the difference: for byte 200 that is 120 to 279. If one
  // text is the start of the other, `at` is the length of the shorter one.
  const size_t from = at > 80 ? at - 80 : 0;
  const std::string codepage = ModuleCodePage();
  auto around = [&](std::string_view text) {
    return ToUtf8Lossy(text.substr(std::min(from, text.size()), at - from + 80), codepage);
  };
  throw std::runtime_error(what + ": the bytes differ from the module's response (" + std::to_string(want.size()) +
                           " bytes) at byte " + std::to_string(at) + " (" + std::to_string(got.size()) +
                           " bytes)\n  module: ..." + around(want) + "...\n  here:   ..." + around(got) + "...");
}

}  // namespace shift::bench
