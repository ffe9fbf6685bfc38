// The text functions whose work inside one call grows with the product of
// their arguments' lengths: instr, replace, trim, ltrim, rtrim, like and
// glob. The engine consults its progress handler only between the steps of
// a statement, so one call of its own versions could run for minutes past
// the deadline on a few hundred bytes of request text. These versions give
// the engine's results and check the deadline of the running statement
// every few million bytes of work; past it the call fails as interrupted,
// which ends the statement as the progress handler would.
#include <sqlite3.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

namespace {

// Work (bytes compared, characters matched) between two looks at the clock.
constexpr int64_t kWorkBetweenChecks = int64_t{1} << 22;

// Counts work and tells when the statement's deadline has passed.
class Budget {
 public:
  explicit Budget(sqlite3_context* context)
      : deadline_(static_cast<Shared*>(sqlite3_user_data(context))->guard.deadline),
        unbounded_(deadline_ == Clock::time_point::max()) {}
  // Adds `work`; false once the deadline has passed.
  bool Spend(int64_t work) {
    if (unbounded_) return true;
    left_ -= work;
    if (left_ > 0) return true;
    left_ = kWorkBetweenChecks;
    return Clock::now() <= deadline_;
  }

 private:
  Clock::time_point deadline_;
  bool unbounded_;
  int64_t left_ = kWorkBetweenChecks;
};

void Interrupted(sqlite3_context* context) {
  sqlite3_result_error(context, "interrupted", -1);
  sqlite3_result_error_code(context, SQLITE_INTERRUPT);
}

int LengthLimit(sqlite3_context* context) {
  return sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
}

// One character of UTF-8 text as the engine reads it: a byte below 0xC0
// stands alone; a lead byte takes every continuation byte after it; an
// overlong form, a surrogate and U+FFFE/U+FFFF read as U+FFFD. Stops at the
// terminating zero (returns 0 and does not move).
uint32_t ReadChar(const unsigned char*& z) {
  uint32_t c = *z;
  if (c == 0) return 0;
  ++z;
  if (c < 0xC0) return c;
  if (c < 0xE0) c -= 0xC0;
  else if (c < 0xF0) c -= 0xE0;
  else if (c < 0xF8) c -= 0xF0;
  else if (c < 0xFC) c -= 0xF8;
  else if (c < 0xFE) c -= 0xFC;
  else c = 0;
  while ((*z & 0xC0) == 0x80) c = (c << 6) + (0x3F & *z++);
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// Skips one character the way the engine counts characters of a text.
void SkipChar(const unsigned char*& z) {
  if (*z++ >= 0xC0)
    while ((*z & 0xC0) == 0x80) ++z;
}

// instr(haystack, needle): the position (in characters, or bytes of two
// blobs) of the first occurrence of needle, 0 when there is none.
void Instr(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  const int type_haystack = sqlite3_value_type(argv[0]);
  const int type_needle = sqlite3_value_type(argv[1]);
  if (type_haystack == SQLITE_NULL || type_needle == SQLITE_NULL) return;
  Budget budget(context);
  sqlite3_value* copy_haystack = nullptr;
  sqlite3_value* copy_needle = nullptr;
  const unsigned char* haystack;
  const unsigned char* needle;
  int64_t n_haystack = sqlite3_value_bytes(argv[0]);
  int64_t n_needle = sqlite3_value_bytes(argv[1]);
  bool text = true;
  int64_t position = 1;
  if (n_needle > 0) {
    if (type_haystack == SQLITE_BLOB && type_needle == SQLITE_BLOB) {
      haystack = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
      text = false;
    } else if (type_haystack != SQLITE_BLOB && type_needle != SQLITE_BLOB) {
      haystack = sqlite3_value_text(argv[0]);
      needle = sqlite3_value_text(argv[1]);
    } else {
      // A blob beside a text: both are read as text, on copies.
      copy_haystack = sqlite3_value_dup(argv[0]);
      copy_needle = sqlite3_value_dup(argv[1]);
      haystack = copy_haystack != nullptr ? sqlite3_value_text(copy_haystack) : nullptr;
      needle = copy_needle != nullptr ? sqlite3_value_text(copy_needle) : nullptr;
      if (haystack != nullptr) n_haystack = sqlite3_value_bytes(copy_haystack);
      if (needle != nullptr) n_needle = sqlite3_value_bytes(copy_needle);
    }
    if (needle == nullptr || (n_haystack > 0 && haystack == nullptr)) {
      sqlite3_value_free(copy_haystack);
      sqlite3_value_free(copy_needle);
      sqlite3_result_error_nomem(context);
      return;
    }
    const unsigned char first = needle[0];
    while (n_needle <= n_haystack && (haystack[0] != first || std::memcmp(haystack, needle, n_needle) != 0)) {
      if (haystack[0] == first && !budget.Spend(n_needle)) {
        sqlite3_value_free(copy_haystack);
        sqlite3_value_free(copy_needle);
        Interrupted(context);
        return;
      }
      ++position;
      do {
        --n_haystack;
        ++haystack;
      } while (text && (haystack[0] & 0xC0) == 0x80);
    }
    if (n_needle > n_haystack) position = 0;
  }
  sqlite3_value_free(copy_haystack);
  sqlite3_value_free(copy_needle);
  sqlite3_result_int64(context, position);
}

// replace(text, pattern, replacement): every occurrence of pattern, left to
// right, replaced; an empty pattern gives the text unchanged.
void Replace(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  const unsigned char* str = sqlite3_value_text(argv[0]);
  if (str == nullptr) return;
  const int64_t n_str = sqlite3_value_bytes(argv[0]);
  const unsigned char* pattern = sqlite3_value_text(argv[1]);
  if (pattern == nullptr) return;
  if (pattern[0] == 0) {
    sqlite3_result_value(context, argv[0]);
    return;
  }
  const int64_t n_pattern = sqlite3_value_bytes(argv[1]);
  const unsigned char* rep = sqlite3_value_text(argv[2]);
  if (rep == nullptr) return;
  const int64_t n_rep = sqlite3_value_bytes(argv[2]);
  const int64_t limit = LengthLimit(context);
  Budget budget(context);
  int64_t capacity = n_str + 1;
  if (capacity - 1 > limit) {
    sqlite3_result_error_toobig(context);
    return;
  }
  auto* out = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(capacity)));
  if (out == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  int64_t n_out = 0;
  int64_t i = 0;
  for (; i <= n_str - n_pattern; ++i) {
    if (str[i] == pattern[0] && !budget.Spend(n_pattern + n_rep)) {
      sqlite3_free(out);
      Interrupted(context);
      return;
    }
    if (str[i] != pattern[0] || std::memcmp(&str[i], pattern, n_pattern) != 0) {
      out[n_out++] = str[i];
      continue;
    }
    // What is still to come can need at most this much more room.
    const int64_t needed = n_out + n_rep + (n_str - i - n_pattern) + 1;
    if (needed - 1 > limit) {
      sqlite3_free(out);
      sqlite3_result_error_toobig(context);
      return;
    }
    if (needed > capacity) {
      int64_t grown = capacity * 2 > needed ? capacity * 2 : needed;
      if (grown - 1 > limit) grown = limit + 1;
      auto* bigger = static_cast<unsigned char*>(sqlite3_realloc64(out, static_cast<sqlite3_uint64>(grown)));
      if (bigger == nullptr) {
        sqlite3_free(out);
        sqlite3_result_error_nomem(context);
        return;
      }
      out = bigger;
      capacity = grown;
    }
    std::memcpy(&out[n_out], rep, static_cast<size_t>(n_rep));
    n_out += n_rep;
    i += n_pattern - 1;
  }
  const int64_t rest = n_str - i;
  if (rest > 0) {
    std::memcpy(&out[n_out], &str[i], static_cast<size_t>(rest));
    n_out += rest;
  }
  out[n_out] = 0;
  sqlite3_result_text64(context, reinterpret_cast<const char*>(out), static_cast<sqlite3_uint64>(n_out),
                        sqlite3_free, SQLITE_UTF8);
}

// trim, ltrim, rtrim (user data: 1 left, 2 right, 3 both): the characters of
// the second argument (default one blank) taken off the text's ends.
template <int kSides>
void Trim(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* in = sqlite3_value_text(argv[0]);
  if (in == nullptr) return;
  int64_t n_in = sqlite3_value_bytes(argv[0]);
  static const unsigned char kBlank[] = " ";
  const unsigned char* set = kBlank;
  if (argc == 2) {
    set = sqlite3_value_text(argv[1]);
    if (set == nullptr) return;
  }
  // The characters of the set, as byte ranges of it.
  std::vector<std::pair<const unsigned char*, int64_t>> chars;
  for (const unsigned char* z = set; *z != 0;) {
    const unsigned char* start = z;
    SkipChar(z);
    chars.emplace_back(start, z - start);
  }
  if (!chars.empty()) {
    Budget budget(context);
    const int64_t per_char = static_cast<int64_t>(chars.size());
    if (kSides & 1) {
      while (n_in > 0) {
        if (!budget.Spend(per_char)) return Interrupted(context);
        int64_t len = 0;
        for (const auto& [bytes, size] : chars)
          if (size <= n_in && std::memcmp(in, bytes, static_cast<size_t>(size)) == 0) {
            len = size;
            break;
          }
        if (len == 0) break;
        in += len;
        n_in -= len;
      }
    }
    if (kSides & 2) {
      while (n_in > 0) {
        if (!budget.Spend(per_char)) return Interrupted(context);
        int64_t len = 0;
        for (const auto& [bytes, size] : chars)
          if (size <= n_in && std::memcmp(&in[n_in - size], bytes, static_cast<size_t>(size)) == 0) {
            len = size;
            break;
          }
        if (len == 0) break;
        n_in -= len;
      }
    }
  }
  sqlite3_result_text64(context, reinterpret_cast<const char*>(in), static_cast<sqlite3_uint64>(n_in),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
}

// One item of a LIKE or GLOB pattern.
struct Item {
  enum Kind : uint8_t { kChar, kOne, kAny, kSet, kNever } kind;
  uint32_t c = 0;
  // kSet: the pattern's bytes after "[" (and "^"), up to its "]".
  const unsigned char* set = nullptr;
  bool invert = false;
};

// Whether `c` is in the set of a GLOB "[...]": a "]" first is itself, "a-z"
// a range, a "-" first or last itself.
bool InSet(const Item& item, uint32_t c) {
  const unsigned char* z = item.set;
  bool seen = false;
  uint32_t prior = 0;
  uint32_t c2 = ReadChar(z);
  if (c2 == ']') {
    if (c == ']') seen = true;
    c2 = ReadChar(z);
  }
  while (c2 != 0 && c2 != ']') {
    if (c2 == '-' && z[0] != ']' && z[0] != 0 && prior > 0) {
      c2 = ReadChar(z);
      if (c >= prior && c <= c2) seen = true;
      prior = 0;
    } else {
      if (c == c2) seen = true;
      prior = c2;
    }
    c2 = ReadChar(z);
  }
  return seen != item.invert;
}

// The pattern as items. LIKE: "%" any run, "_" one character, the escape
// character makes the next one plain (an escape at the end matches
// nothing). GLOB: "*", "?" and "[...]" (an unclosed set matches nothing).
std::vector<Item> Compile(const unsigned char* z, bool glob, uint32_t escape) {
  std::vector<Item> items;
  for (uint32_t c; (c = ReadChar(z)) != 0;) {
    Item item{Item::kChar};
    if (!glob && escape != 0 && c == escape) {
      const uint32_t next = ReadChar(z);
      if (next == 0) item.kind = Item::kNever;
      item.c = next;
    } else if (c == (glob ? '*' : '%')) {
      item.kind = Item::kAny;
    } else if (c == (glob ? '?' : '_')) {
      item.kind = Item::kOne;
    } else if (glob && c == '[') {
      item.kind = Item::kSet;
      if (z[0] == '^') {
        item.invert = true;
        ++z;
      }
      item.set = z;
      // The set ends at its "]" (a "]" first belongs to it).
      const unsigned char* end = z;
      if (*end == ']') ++end;
      while (*end != 0 && *end != ']') ++end;
      if (*end == 0) {
        item.kind = Item::kNever;
        z = end;
      } else {
        z = end + 1;
      }
    } else {
      item.c = c;
    }
    items.push_back(item);
    if (item.kind == Item::kNever) break;
  }
  return items;
}

bool Matches(const Item& item, uint32_t c, bool no_case) {
  switch (item.kind) {
    case Item::kOne: return true;
    case Item::kSet: return InSet(item, c);
    case Item::kChar:
      if (item.c == c) return true;
      if (no_case && c < 0x80 && item.c < 0x80) {
        const auto lower = [](uint32_t x) { return x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x; };
        return lower(item.c) == lower(c);
      }
      return false;
    default: return false;
  }
}

// 1 when the whole text matches, 0 when not, -1 when the deadline passed.
// The last "any run" is the only point to go back to: a later match of what
// follows it never needs an earlier run to be different.
int Match(const std::vector<Item>& items, const unsigned char* text, bool no_case, Budget& budget) {
  const size_t count = items.size();
  size_t item = 0;
  const unsigned char* at = text;
  size_t star = count;  // none yet
  const unsigned char* star_at = nullptr;
  while (*at != 0) {
    if (!budget.Spend(1)) return -1;
    if (item < count && items[item].kind == Item::kAny) {
      star = item++;
      star_at = at;
      continue;
    }
    if (item < count) {
      const unsigned char* next = at;
      const uint32_t c = ReadChar(next);
      if (Matches(items[item], c, no_case)) {
        ++item;
        at = next;
        continue;
      }
    }
    if (star == count) return 0;
    // The run of the last "any" takes one more character.
    item = star + 1;
    ReadChar(star_at);
    at = star_at;
  }
  while (item < count && items[item].kind == Item::kAny) ++item;
  return item == count ? 1 : 0;
}

// like(pattern, text[, escape]) and glob(pattern, text).
template <bool kGlob>
void Like(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // A library built to let no blob match a pattern says 0 at once.
  static const bool kBlobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (kBlobsNeverMatch &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  const int64_t n_pattern = sqlite3_value_bytes(argv[0]);
  if (n_pattern > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    // The engine's message; a pattern over the limit is one kind of value
    // too long.
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    sqlite3_result_error_code(context, SQLITE_TOOBIG);
    return;
  }
  uint32_t escape = 0;
  if (argc == 3) {
    const unsigned char* z = sqlite3_value_text(argv[2]);
    if (z == nullptr) return;
    const unsigned char* after = z;
    if (*after != 0) SkipChar(after);
    if (*z == 0 || *after != 0) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = ReadChar(z);
  }
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* text = sqlite3_value_text(argv[1]);
  if (pattern == nullptr || text == nullptr) return;
  Budget budget(context);
  const int matched = Match(Compile(pattern, kGlob, escape), text, !kGlob, budget);
  if (matched < 0) return Interrupted(context);
  sqlite3_result_int(context, matched);
}

}  // namespace

void RegisterBoundedFunctions(sqlite3* db, Shared* shared) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Definition {
    const char* name;
    int args;
    void (*function)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Definition kDefinitions[] = {
      {"instr", 2, Instr},       {"replace", 3, Replace},    {"trim", 1, Trim<3>},  {"trim", 2, Trim<3>},
      {"ltrim", 1, Trim<1>},     {"ltrim", 2, Trim<1>},      {"rtrim", 1, Trim<2>}, {"rtrim", 2, Trim<2>},
      {"like", 2, Like<false>},  {"like", 3, Like<false>},   {"glob", 2, Like<true>},
  };
  for (const Definition& d : kDefinitions)
    sqlite3_create_function_v2(db, d.name, d.args, kFlags, shared, d.function, nullptr, nullptr, nullptr);
}

}  // namespace shift::db::sqlite
