/*
 * Rewrites T-SQL flavoured statements into the spelling a DialectRules asks for, and turns
 * declared column types and ISO date-times into the library's kinds and TDateTime values. The
 * scanners walk a text from left to right, pass over literals, quoted names and comments whole,
 * and step by the code page's characters, so that a trail byte is not mistaken for punctuation.
 * RewriteSql looks in a small per-thread store first and falls back on RewriteAnew, which does the
 * work in one pass driven by a few state variables. KindOfDeclaredType is layered the same way
 * over KindOfDeclaredTypeText. The date functions meet in a day count from 1970-01-01, shifted by
 * kDelphiEpoch to the zero day of TDateTime.
 */
#include "platform/drivers/Sql.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/FastPath.h"

namespace shift::db {

namespace {

// Folds the 26 ASCII letters and leaves other bytes alone, so the result does not depend on the C
// locale and bytes of multi-byte characters stay whole.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: there a byte such as 0xE9 is negative and a plain
// comparison with 0x80 would fail.
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Name characters of markers and "##" tables.
bool IsNameChar(char c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_' || IsHigh(c); }
bool IsTempNameChar(char c) { return IsNameChar(c) || c == '$' || c == '#' || c == '@'; }

// Characters that end a word of the rewrite (besides blanks).
bool IsDelimiter(char c) {
  // The dot is in the list, so "schema.table" reads as two words; '#', '@', '$' and ':' are not,
  // so they stay inside the word they stand in.
  switch (c) {
    case '(': case ')': case ',': case ';': case '=': case '<': case '>': case '+': case '-':
    case '*': case '/': case '%': case '|': case '&': case '!': case '~': case '^': case '.':
      return true;
    default:
      return IsBlank(c);
  }
}

// SkipOpaque reports comments and quoted runs alike; RewriteAnew uses this to tell them apart,
// since a comment ends a word while a quoted run belongs to it.
bool IsComment(std::string_view sql, size_t i) {
  return i + 1 < sql.size() && ((sql[i] == '-' && sql[i + 1] == '-') || (sql[i] == '/' && sql[i + 1] == '*'));
}

}  // namespace

// Returns the index just past the quoted run or comment that starts at `i`, or `i` itself when
// none starts there; one that is not closed runs to the end of the text. `i` must be inside the
// text, as sql[i] is read at once.
size_t SkipOpaqueAt(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  char c = sql[i];
  if (c == '\'' || c == '"' || c == '`' || c == '[') {
    char close = c == '[' ? ']' : c;
    size_t j = i + 1;
    if (SHIFT_FAST(QuoteSearch) && (close == '\'' || close == '"')) {
      // Neither quote is ever a trail byte (those start at 0x30): every one
      // of them in the text starts a character, so a search finds the
      // same closing quote as a walk by characters.
      for (;;) {
        j = sql.find(close, j);
        if (j == std::string_view::npos) return n;
        // A doubled quote is a quote inside the run. In 'a''b' the search from 1 stops at 2, sees
        // another quote at 3 and goes on from 4; the quote at 5 stands alone, so 6 is returned.
        if (j + 1 < n && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
    }
    // "]" (0x5D) and "`" (0x60) lie in the range of trail bytes, so these closers are looked for
    // character by character. A plain search could stop in the middle of a character.
    while (j < n) {
      if (sql[j] == close) {
        if (j + 1 < n && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      j += codepage::CharLength(sql, j);
    }
    return n;
  }
  // The line break counts as part of the comment, so a caller that copies the skipped run keeps it
  // and the text after the comment stays outside it.
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    size_t j = sql.find('\n', i + 2);
    return j == std::string_view::npos ? n : j + 1;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    size_t j = sql.find("*/", i + 2);
    return j == std::string_view::npos ? n : j + 2;
  }
  return i;
}

// Letters outside ASCII must match byte for byte; their upper and lower case count as different.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Tells names that can stand in double quotes without any escaping. The empty name, a leading
// digit, and names with blanks, quotes or non-ASCII letters are refused.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || !(IsAsciiLetter(name[0]) || name[0] == '_')) return false;
  for (char c : name)
    if (!(IsAsciiLetter(c) || IsDigit(c) || c == '_')) return false;
  return true;
}

// Appends one entry to `names` for each "?" it writes, in the order of the text, so values can be
// bound by position. A name used twice is listed twice: "a = :id or b = :id" gives "a = ? or b =
// ?" and id, id. The list is not cleared first.
std::string ReplaceParameterMarkers(std::string_view sql, std::vector<std::string>* names) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    size_t skip = SkipOpaque(sql, i);
    if (skip != i) {
      out.append(sql, i, skip - i);
      i = skip;
      continue;
    }
    char c = sql[i];
    // The cast operator must be taken before the marker test, or the second colon of "x::int"
    // would start a marker named int. With both tests ":x::int" becomes "?::int".
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out.append("::");
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && IsNameChar(sql[i + 1])) {
      size_t j = i + 1;
      while (j < sql.size() && IsNameChar(sql[j])) j += codepage::CharLength(sql, j);
      // Keeps the end inside the text should the last character be cut short and its length reach
      // beyond it.
      if (j > sql.size()) j = sql.size();
      names->emplace_back(sql.substr(i + 1, j - i - 1));
      out.push_back('?');
      i = j;
      continue;
    }
    size_t len = codepage::CharLength(sql, i);
    out.append(sql, i, len);
    i += len;
  }
  return out;
}

namespace {

// RewriteAnew takes the first row whose name matches and stops at the null row, which must stay
// last. The flag drops a size written after the type: varbinary(16) becomes bytea, while
// nvarchar(40) keeps its size as varchar(40).
const TypeRename kPostgresTypes[] = {
    {"datetime", "timestamp", false},        {"datetime2", "timestamp", false},
    {"smalldatetime", "timestamp", false},   {"image", "bytea", false},
    {"varbinary", "bytea", true},            {"binary", "bytea", true},
    {"float", "double precision", false},    {"bit", "boolean", false},
    {"money", "numeric(19,4)", false},       {"smallmoney", "numeric(10,4)", false},
    {"tinyint", "smallint", false},          {"ntext", "text", false},
    {"nvarchar", "varchar", false},          {"nchar", "char", false},
    {"uniqueidentifier", "char(38)", false}, {nullptr, nullptr, false},
};

DialectRules MakeSqlite() {
  DialectRules r;
  r.name = "SQLite";
  r.dbms_prefix = "SQLite";
  r.attach_databases = true;
  r.drop_national_prefix = true;
  return r;
}

DialectRules MakePostgres() {
  DialectRules r;
  r.name = "PostgreSQL";
  r.dbms_prefix = "PostgreSQL";
  r.session_temp_tables = true;
  r.types = kPostgresTypes;
  r.restore_name_case = true;
  r.like_escape_none = true;
  r.nulls_as_sqlite = true;
  r.empty_in_list = true;
  return r;
}

// RewriteSql recognises these two objects by address. A copy with the same fields is still obeyed,
// but its rewrites are not kept.
const DialectRules kSqliteRules = MakeSqlite();
const DialectRules kPostgresRules = MakePostgres();

// Whether a LIKE comparison whose pattern literal ends before `i` ends
// there too: blanks, then a ")", the word AND or OR, or the end.
bool LikeEndsAt(std::string_view sql, size_t i) {
  while (i < sql.size() && IsBlank(sql[i])) ++i;
  // Anything else gives false and leaves the comparison as written: an ESCAPE clause that is
  // already there, or a "||" that continues the pattern.
  if (i == sql.size() || sql[i] == ')') return true;
  for (std::string_view word : {std::string_view("and"), std::string_view("or")}) {
    if (sql.size() - i < word.size() || !SameText(sql.substr(i, word.size()), word)) continue;
    const size_t after = i + word.size();
    // The word has to end here too. In "like 'a%' order by b" the first two letters of "order"
    // match "or", but a "d" follows, so it is not taken for the operator.
    if (after == sql.size() || IsBlank(sql[after]) || sql[after] == '(') return true;
  }
  return false;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace

const DialectRules& SqliteDialect() { return kSqliteRules; }
const DialectRules& PostgresDialect() { return kPostgresRules; }

// Compares only the beginning, ASCII case ignored, so a driver may report more text after the
// name. The result is null for an engine without rules here, and callers must be ready for that.
const DialectRules* DialectFor(std::string_view dbms_name) {
  for (const DialectRules* rules : {&kSqliteRules, &kPostgresRules})
    if (StartsWithText(dbms_name, rules->dbms_prefix)) return rules;
  return nullptr;
}

std::string RewriteForSqlite(std::string_view sql, std::vector<std::string>* databases) {
  return RewriteSql(sql, kSqliteRules, databases);
}

// Finds how the statement itself spells `name`, ASCII case ignored, and gives `name` back when it
// does not occur. For "orderid" in "select OrderID from (select OrderId from t)" the answer is
// OrderId: a match inside parentheses wins over an earlier one outside.
std::string SpellingInStatement(std::string_view sql, std::string_view name) {
  std::string_view first;
  int depth = 0;
  size_t i = 0;
  while (i < sql.size()) {
    size_t skip = SkipOpaque(sql, i);
    if (skip != i) {
      i = skip;
      continue;
    }
    if (sql[i] == '(') ++depth;
    // A stray ")" must not push the depth below zero, or a later "(" would no longer count as
    // being inside.
    if (sql[i] == ')' && depth > 0) --depth;
    if (IsNameChar(sql[i]) && !IsHigh(sql[i])) {
      size_t j = i;
      while (j < sql.size() && IsNameChar(sql[j])) j += codepage::CharLength(sql, j);
      if (j > sql.size()) j = sql.size();
      std::string_view word = sql.substr(i, j - i);
      if (SameText(word, name)) {
        // Inside parentheses: the query the column comes from.
        if (depth > 0) return std::string(word);
        if (first.empty()) first = word;
      }
      i = j;
      continue;
    }
    i += codepage::CharLength(sql, i);
  }
  return std::string(first.empty() ? name : first);
}

namespace {

std::string RewriteAnew(std::string_view sql, const DialectRules& rules, std::vector<std::string>* databases);

// The last rewrites on this thread: a request's statements come back with
// the same text (the company lookup, a repeated query). Each is kept with
// the database names it found (from none known), which are added to the
// caller's list as the rewrite adds them: each one that is not there yet
// (ASCII case ignored), in order.
class KeptRewrites {
 public:
  // The generation is part of the key because character lengths, and with them the rewrite, depend
  // on the code page in force. The pointer returned stays good until the next Add may overwrite
  // its entry, so RewriteSql copies the text at once.
  const std::string* Find(std::string_view sql, const DialectRules& rules, std::vector<std::string>* databases) {
    const unsigned generation = codepage::CodePageGeneration();
    for (Entry& e : entries_) {
      if (!e.used || e.rules != &rules || e.generation != generation || e.sql != sql) continue;
      for (const std::string& name : e.databases) {
        bool known = false;
        for (const std::string& d : *databases) known = known || SameText(d, name);
        if (!known) databases->push_back(name);
      }
      return &e.out;
    }
    return nullptr;
  }
  void Add(std::string_view sql, const DialectRules& rules, const std::string& out,
           std::vector<std::string> found) {
    // Longer statements are rewritten each time, which bounds the memory a thread holds on to.
    if (sql.size() > kMaxStatementBytes) return;
    Entry& e = entries_[next_];
    // The entries form a ring: the fifth statement added takes the place of the first, however
    // often that one was found.
    next_ = (next_ + 1) % kEntries;
    e = Entry{true, &rules, codepage::CodePageGeneration(), std::string(sql), out, std::move(found)};
  }

 private:
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxStatementBytes = 4096;
  struct Entry {
    bool used = false;
    const DialectRules* rules = nullptr;
    unsigned generation = 0;
    std::string sql;
    std::string out;
    std::vector<std::string> databases;
  };
  Entry entries_[kEntries];
  size_t next_ = 0;
};

}  // namespace

std::string RewriteSql(std::string_view sql, const DialectRules& rules, std::vector<std::string>* databases) {
  // Only the library's own rules, which never change, are told apart by
  // their address.
  if (!SHIFT_FAST(KeptRewrites) || (&rules != &kSqliteRules && &rules != &kPostgresRules))
    return RewriteAnew(sql, rules, databases);
  // One store per thread, so it needs no lock.
  thread_local KeptRewrites kept;
  if (const std::string* out = kept.Find(sql, rules, databases)) return *out;
  // The rewrite starts from an empty list so that the entry holds all the names the text mentions.
  // Given the caller's list, it would leave out names known there, and a later caller who does not
  // know them would never be told.
  std::vector<std::string> found;
  std::string out = RewriteAnew(sql, rules, &found);
  // `found` is copied here because the loop below still needs it and moves its strings away.
  kept.Add(sql, rules, out, found);
  for (std::string& name : found) {
    bool known = false;
    for (const std::string& d : *databases) known = known || SameText(d, name);
    if (!known) databases->push_back(std::move(name));
  }
  return out;
}

namespace {

// Copies the text to `out` piece by piece and judges a word once its end is reached, while it is
// still the tail of `out` and can be cut off and replaced. Places in `out` are held as indexes,
// since appending may move the buffer; whatever inserts or removes text must correct
// `last_significant`.
std::string RewriteAnew(std::string_view sql, const DialectRules& rules, std::vector<std::string>* databases) {
  std::string out;
  out.reserve(sql.size() + 16);
  // Holds good only while `in_word` is true.
  size_t word_start = 0;          // where the current word began in `out`
  bool in_word = false;
  size_t last_significant = std::string::npos;  // index in `out`
  // CREATE TABLE detection: words seen in this statement, then the column
  // list's parenthesis depth.
  enum { kStart, kCreate, kTable, kName, kColumns, kOther } create = kStart;
  int depth = 0;
  char before_word = 0;  // the significant character before the current word
  size_t table_word = 0;      // where the word TABLE of a CREATE TABLE began in `out`
  int column_word = 0;        // words of the current column definition so far
  bool skip_size = false;     // the "(n)" after a renamed type is dropped
  bool temp_given = false;    // CREATE TEMP TABLE already
  bool like_pending = false;  // the last significant word is LIKE or ILIKE
  bool in_pending = false;    // the last significant word is IN
  // The statement's own ORDER BY: its items, and of the current one whether
  // it holds anything, sorts descending, names its null placement.
  enum { kNoOrder, kOrderWord, kOrderItems } order = kNoOrder;
  bool item_started = false, item_desc = false, item_nulls = false;
  // Adds the null placement that matches SQLite, where nulls sort below other values: "order by a
  // desc, b" becomes "order by a desc nulls last, b nulls first". Call it after end_word, so that
  // the item's last word has been seen and no open word is shifted by the insertion.
  auto end_item = [&]() {
    if (order != kOrderItems || !item_started || item_nulls || !rules.nulls_as_sqlite ||
        last_significant == std::string::npos)
      return;
    // Inserting right after the last significant character puts the words ahead of trailing blanks
    // and comments; appended after a "--" comment they could become part of it. The index then
    // moves on by the inserted length, 11 or 12.
    out.insert(last_significant + 1, item_desc ? " nulls last" : " nulls first");
    last_significant += item_desc ? 11 : 12;
  };

  // Closes the open word and feeds it to the LIKE, IN, ORDER BY and CREATE TABLE states. Without
  // an open word it does nothing, so callers need not check first.
  auto end_word = [&]() {
    if (!in_word) return;
    in_word = false;
    // A view into `out`: it must not be read again once `out` has been changed below.
    std::string_view word(out.data() + word_start, out.size() - word_start);
    like_pending = SameText(word, "like") || SameText(word, "ilike");
    in_pending = SameText(word, "in");
    // An ORDER BY inside parentheses, as in a subquery or "over (order by a)", is left alone.
    if (depth == 0) {
      if (order == kOrderItems) {
        item_started = true;
        if (SameText(word, "desc")) item_desc = true;
        else if (SameText(word, "asc")) item_desc = false;
        else if (SameText(word, "nulls")) item_nulls = true;
        else if (SameText(word, "limit") || SameText(word, "offset") || SameText(word, "for"))
          order = kNoOrder;  // clauses after the items: left as they are
      } else if (order == kOrderWord) {
        order = SameText(word, "by") ? kOrderItems : kNoOrder;
        item_started = item_desc = item_nulls = false;
      } else if (SameText(word, "order")) {
        order = kOrderWord;
      }
    }
    if (create == kStart) {
      create = SameText(word, "create") ? kCreate : kOther;
    } else if (create == kCreate) {
      if (SameText(word, "table")) {
        create = kTable;
        table_word = word_start;
      } else if (SameText(word, "temp") || SameText(word, "temporary")) {
        temp_given = true;
      }
      else if (!(SameText(word, "temp") || SameText(word, "temporary") || SameText(word, "global") ||
                 SameText(word, "local")))
        create = kOther;
    } else if (create == kTable) {
      // The words of "if not exists" may stand between TABLE and the name; the first other word is
      // the name.
      if (!(SameText(word, "if") || SameText(word, "not") || SameText(word, "exists"))) create = kName;
    } else if (create == kName) {
      // "schema.table" is still the name; any other word ("as") ends the
      // chance of a column list.
      if (before_word != '.') create = kOther;
    } else if (create == kColumns && depth == 1) {
      // The second word of a column definition is its type.
      if (column_word++ == 1 && rules.types != nullptr) {
        for (const TypeRename* t = rules.types; t->tsql != nullptr; ++t) {
          if (!SameText(word, t->tsql)) continue;
          out.resize(word_start);
          out.append(t->replacement);
          last_significant = out.size() - 1;
          skip_size = t->drops_size;
          break;
        }
      }
    }
  };
  auto begin_word = [&]() {
    if (!in_word) {
      in_word = true;
      word_start = out.size();
      // Has to be read before the word's first character is appended, while the last significant
      // character is still the one in front of it.
      before_word = last_significant == std::string::npos ? 0 : out[last_significant];
    }
  };

  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    size_t skip = SkipOpaque(sql, i);
    if (skip != i) {
      // `last_significant` and the pending flags are left as they are, so a LIKE and its pattern,
      // or an IN and its list, still belong together across a comment.
      if (IsComment(sql, i)) {
        end_word();
        out.append(sql, i, skip - i);
      } else {
        // A literal or a quoted identifier is part of the word around it.
        if (in_word && c == '\'' && rules.drop_national_prefix && out.size() - word_start == 1 &&
            (out[word_start] == 'N' || out[word_start] == 'n')) {
          // N'...': the engine has no national literals; the literal is the
          // same text without its prefix.
          out.resize(word_start);
          // The word is dropped without end_word, so the prefix is not judged as a word of its
          // own; begin_word below then opens a new one at the same place.
          in_word = false;
          last_significant = out.empty() ? std::string::npos : out.find_last_not_of(" \t\r\n");
        }
        if (in_word && c == '\'' && rules.like_escape_none) {
          // "like'x'": the word ends at the quote.
          const std::string_view word(out.data() + word_start, out.size() - word_start);
          if (SameText(word, "like") || SameText(word, "ilike")) end_word();
        }
        // Taken before the flags are cleared. Only a literal that directly follows LIKE or ILIKE
        // counts; one glued to a preceding word does not.
        const bool pattern = like_pending && c == '\'' && rules.like_escape_none && !in_word;
        like_pending = false;
        in_pending = false;
        if (order == kOrderItems && depth == 0) item_started = true;
        begin_word();
        out.append(sql, i, skip - i);
        last_significant = out.size() - 1;
        if (pattern && LikeEndsAt(sql, skip)) {
          // The literal is closed as a word first, so that the clause appended next does not
          // become part of it.
          end_word();
          like_pending = false;
          out.append(" escape ''");
          last_significant = out.size() - 1;
        }
      }
      i = skip;
      continue;
    }
    // An opening parenthesis is spared here because the test for an empty list further down still
    // needs the flag.
    if (!IsBlank(c) && c != '(') in_pending = false;
    if (!IsBlank(c)) like_pending = false;
    // "Sales..Orders" becomes "Sales".Orders with the first part in double quotes, and Sales joins
    // `databases` unless it is there in some ASCII case. A name that is not plain, such as one
    // already in brackets, is recorded with its quoting and keeps both dots.
    if (c == '.' && i + 1 < sql.size() && sql[i + 1] == '.' && rules.quote_database) {
      if (in_word) {
        std::string name(out, word_start);
        bool known = false;
        for (const std::string& d : *databases) known = known || SameText(d, name);
        if (!known) databases->push_back(name);
        bool plain = IsPlainIdentifier(name);
        if (plain) {
          out.resize(word_start);
          out.append("\"").append(name).append("\"");
        }
        end_word();
        out.append(plain ? "." : "..");
        last_significant = out.size() - 1;
        i += 2;
        continue;
      }
      out.append("..");
      last_significant = out.size() - 1;
      i += 2;
      continue;
    }
    if (c == '#' && !in_word && i + 2 < sql.size() && sql[i + 1] == '#' && IsTempNameChar(sql[i + 2])) {
      size_t j = i + 2;
      while (j < sql.size() && IsTempNameChar(sql[j])) j += codepage::CharLength(sql, j);
      if (j > sql.size()) j = sql.size();
      // "create table ##t" becomes "create temp table ##t". The word goes in before TABLE, five
      // characters with its blank, and `last_significant` moves by the same five. A statement that
      // already says TEMP is left alone.
      if (create == kTable && rules.session_temp_tables && !temp_given) {
        out.insert(table_word, "temp ");
        if (last_significant != std::string::npos && last_significant >= table_word) last_significant += 5;
      }
      begin_word();
      if (rules.quote_temp_names) out.push_back('"');
      out.append(sql, i, j - i);
      if (rules.quote_temp_names) out.push_back('"');
      last_significant = out.size() - 1;
      i = j;
      continue;
    }
    if (IsDelimiter(c)) {
      // The word must be closed before the tests below: in "in()" or a last "desc," it is this
      // call that sets the flags they read.
      end_word();
      if (!IsBlank(c)) like_pending = false;
      // "x in ()" becomes "x in (select null where false)", a subquery without rows, since
      // PostgreSQL's grammar has no empty list. Blanks between the parentheses are allowed for,
      // and the closing one is consumed here, so `depth` does not change.
      if (c == '(' && in_pending && rules.empty_in_list) {
        size_t j = i + 1;
        while (j < sql.size() && IsBlank(sql[j])) ++j;
        if (j < sql.size() && sql[j] == ')') {
          in_pending = false;
          out.append("(select null where false)");
          last_significant = out.size() - 1;
          i = j + 1;
          continue;
        }
      }
      if (!IsBlank(c)) in_pending = false;
      if (depth == 0 && order == kOrderItems) {
        if (c == ',' || c == ';') {
          // The item is completed before the comma or semicolon is copied, so its null placement
          // lands in front of it.
          end_item();
          item_started = item_desc = item_nulls = false;
          if (c == ';') order = kNoOrder;
        } else if (!IsBlank(c)) {
          item_started = true;
        }
      }
      if (c == '(' && skip_size && create == kColumns && depth == 1) {
        // The size of a type whose replacement takes none.
        skip_size = false;
        // Drops everything up to the closing parenthesis, or the rest of the text when there is
        // none. Neither parenthesis reaches the depth count.
        size_t close = sql.find(')', i);
        i = close == std::string_view::npos ? sql.size() : close + 1;
        continue;
      }
      // Blanks keep the flag, so "varbinary (16)" loses its size as well.
      if (!IsBlank(c)) skip_size = false;
      if (c == '(') {
        if (depth == 0) {
          // A parenthesis right after the table's name opens the column list. Any other one
          // outside parentheses means this is not a list of column definitions.
          create = create == kName ? kColumns : kOther;
          column_word = 0;
        }
        ++depth;
      } else if (c == ',' && create == kColumns && depth == 1) {
        column_word = 0;
      } else if (c == ')') {
        if (depth > 0) --depth;
        if (create == kColumns && depth == 0) {
          // Turns "(a int, )" into "(a int )". It has to happen before the ")" is copied, while
          // the comma is still the last significant character.
          if (rules.drop_trailing_comma && last_significant != std::string::npos && out[last_significant] == ',') {
            out.erase(last_significant, 1);
          }
          create = kOther;
        }
      } else if (c == ';' && depth == 0) {
        create = kStart;
        temp_given = false;
      }
      out.push_back(c);
      if (!IsBlank(c)) last_significant = out.size() - 1;
      ++i;
      continue;
    }
    // What is left belongs to a word: letters, digits and signs such as '@'. It is copied a whole
    // character at a time.
    begin_word();
    size_t len = codepage::CharLength(sql, i);
    out.append(sql, i, len);
    last_significant = out.size() - 1;
    i += len;
  }
  // The text may end inside a word or an ORDER BY item. The word goes first, as a closing "desc"
  // decides what end_item adds.
  end_word();
  end_item();
  return out;
}

}  // namespace

namespace {

bool KindOfDeclaredTypeText(std::string_view declared, TFieldKind* kind, int* size);

// The last answers of KindOfDeclaredType on this thread: every statement
// asks it for each of its columns, and the same few declarations come back.
class KnownDeclaredTypes {
 public:
  // Declarations that were not recognised are kept and found too: the return value says whether
  // there is an entry, `known` what it says. Kind and size are written only for a recognised one.
  bool Find(std::string_view declared, bool* known, TFieldKind* kind, int* size) const {
    for (const Entry& e : entries_) {
      if (!e.used || e.declared != declared) continue;
      *known = e.known;
      if (e.known) {
        *kind = e.kind;
        *size = e.size;
      }
      return true;
    }
    return false;
  }
  void Add(std::string_view declared, bool known, TFieldKind kind, int size) {
    // Long declarations are worked out afresh, so the sixteen entries stay small.
    if (declared.size() > kMaxDeclaredBytes) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e = Entry{true, std::string(declared), known, kind, size};
  }

 private:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kMaxDeclaredBytes = 64;
  struct Entry {
    bool used = false;
    std::string declared;
    bool known = false;
    TFieldKind kind = fkString;
    int size = 0;
  };
  Entry entries_[kEntries];
  size_t next_ = 0;
};

}  // namespace

bool KindOfDeclaredType(std::string_view declared, TFieldKind* kind, int* size) {
  if (!SHIFT_FAST(KnownDeclaredTypes)) return KindOfDeclaredTypeText(declared, kind, size);
  thread_local KnownDeclaredTypes known_types;
  bool known = false;
  if (known_types.Find(declared, &known, kind, size)) return known;
  // Works on copies, so a declaration that is not recognised leaves the caller's kind and size
  // untouched, as a kept answer does.
  TFieldKind k = *kind;
  int n = *size;
  known = KindOfDeclaredTypeText(declared, &k, &n);
  known_types.Add(declared, known, k, n);
  if (known) {
    *kind = k;
    *size = n;
  }
  return known;
}

namespace {

// Lowers and trims the declaration, takes out the parenthesised part and looks the rest up. "
// NVarChar ( 40 ) " gives the name nvarchar and n = 40, hence fkWideString of size 40. A second
// number, as in numeric(19,4), is not read.
bool KindOfDeclaredTypeText(std::string_view declared, TFieldKind* kind, int* size) {
  std::string type;
  for (char c : declared) type.push_back(LowerAscii(c));
  // Trim and split off "(n[,m])".
  size_t b = 0;
  while (b < type.size() && IsBlank(type[b])) ++b;
  type.erase(0, b);
  while (!type.empty() && IsBlank(type.back())) type.pop_back();
  if (type.empty()) return false;
  int n = 0;
  bool has_size = false;
  bool max_size = false;
  std::string base = type;
  size_t paren = type.find('(');
  if (paren != std::string::npos) {
    base = type.substr(0, paren);
    size_t close = type.find(')', paren);
    std::string inner = type.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1);
    size_t k = 0;
    while (k < inner.size() && IsBlank(inner[k])) ++k;
    if (inner.compare(k, 3, "max") == 0) {
      max_size = true;
    } else if (k < inner.size() && IsDigit(inner[k])) {
      has_size = true;
      while (k < inner.size() && IsDigit(inner[k]) && n < 100000000) n = n * 10 + (inner[k++] - '0');
    }
    // Whatever follows the parenthesis ("identity" of SQL Server) stays.
    if (close != std::string::npos) base += type.substr(close + 1);
  }
  // Comes before the table because such a column is a counter whatever its number type: "int
  // identity(1,1)" would otherwise match no row.
  if (base.find("identity") != std::string::npos || base.find("autoincrement") != std::string::npos) {
    *kind = fkAutoInc;
    *size = 0;
    return true;
  }
  while (!base.empty() && IsBlank(base.back())) base.pop_back();
  // Collapse inner blanks to one.
  std::string name;
  // Lets "double   precision" match its row, which has a single blank.
  for (char c : base) {
    if (IsBlank(c)) {
      if (!name.empty() && name.back() != ' ') name.push_back(' ');
    } else {
      name.push_back(c);
    }
  }
  struct Row {
    const char* name;
    TFieldKind kind;
    bool sized;
  };
  static const Row kTypes[] = {
      {"char", fkString, true},          {"varchar", fkString, true},
      {"character", fkString, true},     {"varchar2", fkString, true},
      {"character varying", fkString, true},
      {"nchar", fkWideString, true},     {"nvarchar", fkWideString, true},
      {"nvarchar2", fkWideString, true}, {"national character", fkWideString, true},
      {"national varchar", fkWideString, true},
      {"text", fkMemo, false},           {"ntext", fkMemo, false},
      {"clob", fkMemo, false},           {"longvarchar", fkMemo, false},
      {"xml", fkMemo, false},            {"int", fkInteger, false},
      {"integer", fkInteger, false},     {"mediumint", fkInteger, false},
      {"smallint", fkSmallint, false},   {"tinyint", fkWord, false},
      {"bigint", fkLargeint, false},     {"int8", fkLargeint, false},
      {"unsigned big int", fkLargeint, false},
      {"numeric", fkBCD, false},         {"decimal", fkBCD, false},
      {"float", fkFloat, false},         {"real", fkFloat, false},
      {"double", fkFloat, false},        {"double precision", fkFloat, false},
      {"money", fkCurrency, false},      {"smallmoney", fkCurrency, false},
      {"bit", fkBoolean, false},         {"bool", fkBoolean, false},
      {"boolean", fkBoolean, false},     {"date", fkDate, false},
      {"time", fkTime, false},           {"datetime", fkDateTime, false},
      {"smalldatetime", fkDateTime, false}, {"datetime2", fkDateTime, false},
      {"timestamp", fkDateTime, false},  {"blob", fkBlob, false},
      {"image", fkBlob, false},          {"binary", fkBytes, true},
      {"varbinary", fkBytes, true},      {"uniqueidentifier", fkString, false},
  };
  for (const Row& row : kTypes) {
    // The whole name must match, so a type with an extra word, such as "int unsigned", is unknown.
    if (name != row.name) continue;
    TFieldKind k = row.kind;
    int s = 0;
    if (max_size) {
      // A "max" column has no fixed length: varbinary(max) becomes fkBlob, nvarchar(max) becomes
      // fkMemo, both of size 0.
      k = k == fkBytes ? fkBlob : (k == fkString || k == fkWideString) ? fkMemo : k;
    } else if (row.sized) {
      s = has_size ? n : 0;
    }
    // The size is fixed whatever the declaration says, and equals that of the char(38) that
    // kPostgresTypes puts in its place.
    if (name == "uniqueidentifier") s = 38;
    *kind = k;
    *size = s;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; `yoe`
  // then lies in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same 400-year eras of 146097 days and years that begin
// in March.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; otherwise the last days of long cycles would
  // spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// Day 0 of a TDateTime, which is -25569 when counted from 1970-01-01.
const int64_t kDelphiEpoch = DaysFromCivil(1899, 12, 30);

// Reads exactly `count` digits. On failure `*value` is untouched, but `*i` may have moved past the
// digits already read.
bool ReadDigits(std::string_view t, size_t* i, int count, int* value) {
  int v = 0;
  for (int k = 0; k < count; ++k) {
    if (*i >= t.size() || !IsDigit(t[*i])) return false;
    v = v * 10 + (t[(*i)++] - '0');
  }
  *value = v;
  return true;
}

// Reads HH:MM with optional seconds and fraction and leaves `*i` behind them; the caller decides
// what may follow. Hours, minutes and seconds need two digits, and a point or comma needs at least
// one digit after it.
bool ReadTime(std::string_view t, size_t* i, int* h, int* mi, int* s, int* ms) {
  if (!ReadDigits(t, i, 2, h) || *i >= t.size() || t[*i] != ':') return false;
  ++*i;
  if (!ReadDigits(t, i, 2, mi)) return false;
  *s = 0;
  *ms = 0;
  if (*i < t.size() && t[*i] == ':') {
    ++*i;
    if (!ReadDigits(t, i, 2, s)) return false;
    if (*i < t.size() && (t[*i] == '.' || t[*i] == ',')) {
      ++*i;
      double frac = 0, scale = 0.1;
      if (*i >= t.size() || !IsDigit(t[*i])) return false;
      while (*i < t.size() && IsDigit(t[*i])) {
        // Takes a fraction of any length: ".25" gives 250 milliseconds.
        frac += (t[(*i)++] - '0') * scale;
        scale /= 10;
      }
      *ms = static_cast<int>(std::lround(frac * 1000));
      // ".9996" rounds to 1000; it is held at 999 rather than carried into the seconds.
      if (*ms > 999) *ms = 999;
    }
  }
  return *h < 24 && *mi < 60 && *s < 60;
}

}  // namespace

TDateTime DateTimeFromParts(int year, int month, int day, int hour, int minute, int second,
                            int millisecond) {
  double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) -
                                    kDelphiEpoch);
  double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
  // Before day 0 the time still counts away from zero: 1899-12-29 06:00 is day -1 with a quarter,
  // stored as -1.25 and not -0.75.
  return days < 0 ? days - time : days + time;
}

void DateTimeToParts(TDateTime value, int* year, int* month, int* day, int* hour, int* minute,
                     int* second, int* millisecond) {
  // Truncation, not floor, matches the way DateTimeFromParts stores negative days: -1.25 splits
  // into day -1 and 0.25, which is 06:00.
  double whole = std::trunc(value);
  int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
  int64_t days = static_cast<int64_t>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value < 0 ? -1 : 1;
  }
  CivilFromDays(days + kDelphiEpoch, year, month, day);
  *hour = static_cast<int>(ms / 3600000);
  *minute = static_cast<int>(ms / 60000 % 60);
  *second = static_cast<int>(ms / 1000 % 60);
  *millisecond = static_cast<int>(ms % 1000);
}

// Returns false for a text that is empty or blank, leaving `*value` alone, and throws for one that
// holds something unreadable, so bad data is not passed off as a missing value.
bool ColumnDateTime(std::string_view text, std::string_view utf8_column, TDateTime* value) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return false;
  if (ParseIsoDateTime(text, value)) return true;
  std::string message = "Invalid date-time '" + codepage::FromUtf8(text) + "' in column " + codepage::FromUtf8(utf8_column);
  throw EDatabaseError(message, {{0, message}});
}

// Accepts a date, a date and time parted by blanks or "T", or a time alone, which falls on day 0.
// `*value` is written only on success.
bool ParseIsoDateTime(std::string_view text, TDateTime* value) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  std::string_view t = text.substr(b, e - b);
  size_t i = 0;
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
  // A colon in third place can only be a time, since a date has a digit of its year there.
  if (t.size() >= 5 && t[2] == ':') {
    if (!ReadTime(t, &i, &h, &mi, &s, &ms) || i != t.size()) return false;
    *value = DateTimeFromParts(1899, 12, 30, h, mi, s, ms);
    return true;
  }
  if (!ReadDigits(t, &i, 4, &y) || i >= t.size() || t[i++] != '-' || !ReadDigits(t, &i, 2, &mo) ||
      i >= t.size() || t[i++] != '-' || !ReadDigits(t, &i, 2, &d))
    return false;
  if (mo < 1 || mo > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not, so 1900-02-29 is refused.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  if (i < t.size()) {
    if (t[i] != ' ' && t[i] != 'T') return false;
    ++i;
    while (i < t.size() && t[i] == ' ') ++i;
    if (!ReadTime(t, &i, &h, &mi, &s, &ms)) return false;
    // A closing "Z" is accepted without shifting the time. An offset such as "+02:00" leaves
    // characters unread and is refused by the next line.
    if (i < t.size() && t[i] == 'Z') ++i;
    if (i != t.size()) return false;
  }
  *value = DateTimeFromParts(y, mo, d, h, mi, s, ms);
  return true;
}

std::string FormatIsoDateTime(TDateTime value) {
  int y, mo, d, h, mi, s, ms;
  DateTimeToParts(value, &y, &mo, &d, &h, &mi, &s, &ms);
  char buf[40];
  // Milliseconds are written only when there are any. For years of four digits ParseIsoDateTime
  // reads both forms back.
  int n = ms != 0 ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms)
                  : std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace shift::db
