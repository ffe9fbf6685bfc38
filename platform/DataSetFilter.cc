// The filter condition of a data set: parsing, binding to the fields and
// evaluation over the records in memory.
#include <cmath>

#include "platform/CodePage.h"
#include "platform/DataSetStore.h"
#include "platform/DateTime.h"
#include "platform/drivers/Sql.h"

namespace shift {

namespace {

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe, kLike, kIn, kNotIn, kBetween };
enum class Compare { kText, kNumber, kDate, kBool };

// Only A to Z are folded; every other byte, including those of multi-byte characters, comes back
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte comparison with ASCII case and trailing blanks ignored.
int CompareText(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The bytes are compared as unsigned, so bytes from 0x80 up sort after ASCII instead of before
    // it.
    unsigned char x = static_cast<unsigned char>(Lower(a[i]));
    unsigned char y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first: "ab" is less than "ABC",
  // while "ab " equals "AB" because the trailing blank is already gone.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// "like": % any run of characters, _ exactly one character; ASCII case
// ignored. Iterative, with one backtracking point per %.
bool Like(std::string_view value, std::string_view pattern) {
  size_t v = 0, p = 0;
  // star_p is the pattern position just after the last %, and star_v is where the text left over
  // by that % begins. npos means that no % has been met, so a mismatch is final.
  size_t star_p = std::string_view::npos, star_v = 0;
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = ++p;
      star_v = v;
      continue;
    }
    if (p < pattern.size()) {
      // Lengths come from the code page, so _ consumes one whole character even when it takes
      // several bytes.
      size_t vlen = codepage::CharLength(value, v);
      if (pattern[p] == '_') {
        v += vlen;
        p += 1;
        continue;
      }
      size_t plen = codepage::CharLength(pattern, p);
      // The bounds are tested before the bytes are read, because a character cut off at the end of
      // either text may report a length that runs past it.
      if (plen == vlen && v + vlen <= value.size() && p + plen <= pattern.size()) {
        bool same = true;
        for (size_t k = 0; k < vlen; ++k) same = same && Lower(value[v + k]) == Lower(pattern[p + k]);
        if (same) {
          v += vlen;
          p += plen;
          continue;
        }
      }
    }
    // On a mismatch the last % swallows one more character and the rest of the pattern is tried
    // again. For "abcb" like "%b", the first b matches at 1, the pattern ends too early, and the
    // retries reach the b at 3.
    if (star_p == std::string_view::npos) return false;
    star_v += codepage::CharLength(value, star_v);
    v = star_v;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The value is used up here, so only trailing % signs may remain: an empty value matches "" and
  // "%" but not "_".
  return p == pattern.size();
}

// `pos` is a zero-based byte offset; the message shows it counted from 1.
[[noreturn]] void Reject(std::string_view text, size_t pos, const std::string& what) {
  throw EDatabaseError("Invalid filter expression: " + what + " at position " + std::to_string(pos + 1) + " in '" +
                       std::string(text) + "'");
}

struct Token {
  enum Type { kEnd, kLParen, kRParen, kComma, kOp, kString, kWord } type = kEnd;
  std::string text;  // operator, word, or the literal's value
  size_t pos = 0;
};

// Splits the condition into tokens with one token of lookahead. The constructor already scans the
// first token, so it can raise. `text` is kept as a view and must outlive the lexer. Peek returns
// a reference to the current token, which the next Take overwrites.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) { Advance(); }
  const Token& Peek() const { return token_; }
  Token Take() {
    Token t = token_;
    Advance();
    return t;
  }
  std::string_view Text() const { return text_; }

 private:
  void Advance() {
    while (i_ < text_.size() && static_cast<unsigned char>(text_[i_]) <= ' ') ++i_;
    token_ = Token();
    // Set before the end test, so that the end token also carries a position for error messages.
    token_.pos = i_;
    if (i_ >= text_.size()) return;
    char c = text_[i_];
    if (c == '(' || c == ')' || c == ',') {
      token_.type = c == '(' ? Token::kLParen : c == ')' ? Token::kRParen : Token::kComma;
      token_.text = std::string(1, c);
      ++i_;
      return;
    }
    if (c == '=' || c == '<' || c == '>') {
      token_.type = Token::kOp;
      token_.text = std::string(1, c);
      ++i_;
      // Joins the two-character operators <=, >= and <>. "==" is rejected here; "=>" becomes two
      // tokens, and the parser then fails because no literal follows the "=".
      if (i_ < text_.size() && (text_[i_] == '=' || (c == '<' && text_[i_] == '>'))) {
        if (c == '=') Reject(text_, i_, "unexpected '='");
        token_.text.push_back(text_[i_++]);
      }
      return;
    }
    if (c == '\'') {
      token_.type = Token::kString;
      size_t j = i_ + 1;
      // Inside a literal a doubled quote stands for one quote: 'it''s' yields it's, and '' alone
      // yields an empty value.
      for (;;) {
        if (j >= text_.size()) Reject(text_, i_, "unterminated string literal");
        if (text_[j] == '\'') {
          if (j + 1 < text_.size() && text_[j + 1] == '\'') {
            token_.text.push_back('\'');
            j += 2;
            continue;
          }
          break;
        }
        // Copying whole characters keeps a later byte of a multi-byte character from being taken
        // for the closing quote.
        size_t len = codepage::CharLength(text_, j);
        token_.text.append(text_.substr(j, len));
        j += len;
      }
      i_ = j + 1;
      return;
    }
    // Digits and dots are word characters, so an unquoted 5 is a word and not a literal, and a
    // qualified name such as t.code stays one token.
    auto word_char = [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
             ch == '.';
    };
    if (word_char(c)) {
      size_t j = i_;
      while (j < text_.size() && word_char(text_[j])) ++j;
      token_.type = Token::kWord;
      token_.text = std::string(text_.substr(i_, j - i_));
      i_ = j;
      return;
    }
    Reject(text_, i_, "unexpected character '" + std::string(text_.substr(i_, codepage::CharLength(text_, i_))) + "'");
  }

  std::string_view text_;
  size_t i_ = 0;
  Token token_;
};

// Quoted text is a kString token and so never a keyword: 'and' in quotes is an ordinary value.
bool IsKeyword(const Token& t, std::string_view word) {
  return t.type == Token::kWord && db::SameText(t.text, word);
}

}  // namespace

// One node of the condition tree. kAnd and kOr nodes use only `children`; a kCompare node uses the
// other members. When Bind fills `numbers`, it runs parallel to `literals`; for text fields and
// for like it stays empty. `field` points at a field owned by the data set.
struct TFilter::Node {
  enum Type { kAnd, kOr, kCompare } type = kCompare;
  std::vector<std::unique_ptr<Node>> children;
  // A comparison.
  std::string column;
  size_t pos = 0;
  Op op = Op::kEq;
  std::vector<std::string> literals;
  // Set by Bind.
  const TField* field = nullptr;
  Compare compare = Compare::kText;
  std::vector<double> numbers;
};

namespace {

// Recursive descent, one method per precedence level: ParseOr calls ParseAnd, which calls
// ParsePrimary. Thus a = '1' or b = '2' and c = '3' groups as a or (b and c), and parentheses
// start again at ParseOr.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  std::unique_ptr<TFilter::Node> Parse() {
    std::unique_ptr<TFilter::Node> node = ParseOr();
    // A complete condition followed by anything else, such as a surplus closing parenthesis, is an
    // error.
    if (lex_.Peek().type != Token::kEnd) Unexpected();
    return node;
  }

 private:
  [[noreturn]] void Unexpected() {
    const Token& t = lex_.Peek();
    if (t.type == Token::kEnd) Reject(lex_.Text(), t.pos, "unexpected end");
    Reject(lex_.Text(), t.pos, "unexpected '" + (t.type == Token::kString ? "'" + t.text + "'" : t.text) + "'");
  }

  // Extends the left node when it already has the same type, so a and b and c becomes one node
  // with three children instead of a nested pair. The order of the operands is kept.
  std::unique_ptr<TFilter::Node> Join(TFilter::Node::Type type, std::unique_ptr<TFilter::Node> left,
                                      std::unique_ptr<TFilter::Node> right) {
    if (left->type == type) {
      left->children.push_back(std::move(right));
      return left;
    }
    auto node = std::make_unique<TFilter::Node>();
    node->type = type;
    node->children.push_back(std::move(left));
    node->children.push_back(std::move(right));
    return node;
  }

  std::unique_ptr<TFilter::Node> ParseOr() {
    std::unique_ptr<TFilter::Node> node = ParseAnd();
    while (IsKeyword(lex_.Peek(), "or")) {
      lex_.Take();
      node = Join(TFilter::Node::kOr, std::move(node), ParseAnd());
    }
    return node;
  }

  std::unique_ptr<TFilter::Node> ParseAnd() {
    std::unique_ptr<TFilter::Node> node = ParsePrimary();
    while (IsKeyword(lex_.Peek(), "and")) {
      lex_.Take();
      node = Join(TFilter::Node::kAnd, std::move(node), ParsePrimary());
    }
    return node;
  }

  std::unique_ptr<TFilter::Node> ParsePrimary() {
    if (lex_.Peek().type == Token::kLParen) {
      lex_.Take();
      std::unique_ptr<TFilter::Node> node = ParseOr();
      if (lex_.Peek().type != Token::kRParen) Unexpected();
      lex_.Take();
      return node;
    }
    return ParseComparison();
  }

  // Every value must be quoted, for number fields as well: qty > '5' parses and qty > 5 is
  // rejected. Conversion waits until Bind, when the field's kind is known.
  std::string Literal() {
    if (lex_.Peek().type != Token::kString) {
      if (lex_.Peek().type == Token::kEnd) Reject(lex_.Text(), lex_.Peek().pos, "a string literal expected");
      Reject(lex_.Text(), lex_.Peek().pos, "a string literal expected instead of '" + lex_.Peek().text + "'");
    }
    return lex_.Take().text;
  }

  std::unique_ptr<TFilter::Node> ParseComparison() {
    const Token& t = lex_.Peek();
    // These words cannot be column names. This also rejects a leading "not", as in not a = '1';
    // "not" is accepted only before "in".
    static const char* const kKeywords[] = {"and", "or", "not", "in", "like", "between"};
    bool keyword = false;
    for (const char* k : kKeywords) keyword = keyword || IsKeyword(t, k);
    if (t.type != Token::kWord || keyword) {
      if (t.type == Token::kEnd) Reject(lex_.Text(), t.pos, "a column name expected");
      Reject(lex_.Text(), t.pos, "a column name expected instead of '" + t.text + "'");
    }
    auto node = std::make_unique<TFilter::Node>();
    // `t` refers to the lexer's current token, so the position has to be copied before Take
    // replaces it.
    node->pos = t.pos;
    node->column = lex_.Take().text;
    const Token& o = lex_.Peek();
    if (o.type == Token::kOp) {
      static const struct {
        const char* text;
        Op op;
      } kOps[] = {{"=", Op::kEq}, {"<>", Op::kNe}, {"<", Op::kLt}, {"<=", Op::kLe}, {">", Op::kGt}, {">=", Op::kGe}};
      // The lexer produces exactly these six operator texts, so one entry always matches.
      for (const auto& k : kOps)
        if (o.text == k.text) node->op = k.op;
      lex_.Take();
      node->literals.push_back(Literal());
    } else if (IsKeyword(o, "like")) {
      lex_.Take();
      node->op = Op::kLike;
      node->literals.push_back(Literal());
    } else if (IsKeyword(o, "between")) {
      lex_.Take();
      node->op = Op::kBetween;
      node->literals.push_back(Literal());
      // The "and" between the two bounds is consumed here, so ParseAnd sees only an "and" that
      // follows the whole comparison.
      if (!IsKeyword(lex_.Peek(), "and")) Unexpected();
      lex_.Take();
      node->literals.push_back(Literal());
    } else if (IsKeyword(o, "in") || IsKeyword(o, "not")) {
      node->op = Op::kIn;
      // `o` refers to the current token and changes with each Take, so it is tested for "not"
      // before anything is taken.
      if (IsKeyword(o, "not")) {
        lex_.Take();
        if (!IsKeyword(lex_.Peek(), "in")) Unexpected();
        node->op = Op::kNotIn;
      }
      lex_.Take();
      if (lex_.Peek().type != Token::kLParen) Unexpected();
      lex_.Take();
      // The first literal is mandatory, which makes an empty list, in (), an error.
      node->literals.push_back(Literal());
      while (lex_.Peek().type == Token::kComma) {
        lex_.Take();
        node->literals.push_back(Literal());
      }
      if (lex_.Peek().type != Token::kRParen) Unexpected();
      lex_.Take();
    } else {
      Unexpected();
    }
    return node;
  }

  Lexer lex_;
};

// Tries ISO text first, then eight bare digits, then the general StrToDateTime. Returns false when
// the text does not convert.
bool ParseFilterDate(std::string_view text, TDateTime* value) {
  if (db::ParseIsoDateTime(text, value)) return true;
  // 20240131 is rewritten as 2024-01-31. Eight digits that are no valid date fail here and are not
  // passed on to StrToDateTime.
  if (text.size() == 8 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::string iso = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                      std::string(text.substr(6, 2));
    return db::ParseIsoDateTime(iso, value);
  }
  try {
    *value = StrToDateTime(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// Walks the tree and prepares each comparison for its field: it looks up the column, picks the way
// to compare and converts the literals once, so that evaluating a record parses no text.
void BindNode(TFilter::Node& node, const TDataSet& data_set) {
  if (node.type != TFilter::Node::kCompare) {
    for (auto& child : node.children) BindNode(*child, data_set);
    return;
  }
  const TField* field = data_set.FindField(node.column);
  size_t dot = node.column.rfind('.');
  // The full name has precedence; only if it is unknown is the part after the last dot tried, so
  // dbo.Item.Code falls back to Code.
  if (field == nullptr && dot != std::string::npos) field = data_set.FindField(node.column.substr(dot + 1));
  if (field == nullptr) throw EDatabaseError("Field '" + node.column + "' not found");
  node.field = field;
  // Without this, a second Bind would append to the old values and the indexes would no longer
  // match `literals`.
  node.numbers.clear();
  TFieldKind kind = field->Kind();
  CellStorage storage = StorageOf(kind);
  if (storage == CellStorage::kNone) throw EDatabaseError("The field '" + field->FieldName() + "' cannot be filtered");
  if (storage == CellStorage::kText) node.compare = Compare::kText;
  else if (kind == fkBoolean) node.compare = Compare::kBool;
  else if (FieldKindIsA(kind, fkDateTime)) node.compare = Compare::kDate;
  else node.compare = Compare::kNumber;
  // like works on the cell's text whatever the field's kind, so its pattern is never converted to
  // a number.
  if (node.op == Op::kLike || node.compare == Compare::kText) return;
  for (const std::string& literal : node.literals) {
    double value = 0;
    bool ok = true;
    switch (node.compare) {
      case Compare::kNumber:
        try {
          value = StrToFloat(literal);
        } catch (const EConvertError&) {
          ok = false;
        }
        break;
      case Compare::kDate: ok = ParseFilterDate(literal, &value); break;
      case Compare::kBool: {
        // Blanks around the word are ignored, and true and false become 1 and 0, the values a
        // Boolean cell is compared by.
        std::string_view t = literal;
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (db::SameText(t, "true") || t == "1") value = 1;
        else if (db::SameText(t, "false") || t == "0") value = 0;
        else ok = false;
        break;
      }
      case Compare::kText: break;
    }
    if (!ok)
      throw EDatabaseError("'" + literal + "' is not a valid value for the field '" + field->FieldName() + "'");
    node.numbers.push_back(value);
  }
}

int CompareNumbers(double a, double b, Compare compare) {
  if (compare == Compare::kDate) {
    // Half a millisecond: date-times read from texts are exact to the
    // millisecond.
    const double kTolerance = 0.5 / 86400000.0;
    if (std::fabs(a - b) < kTolerance) return 0;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Turns a three-way order (negative, zero, positive) into the result of a simple operator. The
// operators that need more than one order, or none, are handled in Evaluate.
bool Satisfies(Op op, int order) {
  switch (op) {
    case Op::kEq: return order == 0;
    case Op::kNe: return order != 0;
    case Op::kLt: return order < 0;
    case Op::kLe: return order <= 0;
    case Op::kGt: return order > 0;
    case Op::kGe: return order >= 0;
    default: return false;
  }
}

// Decides one record, stopping at the first child that settles an and or an or. The tree must be
// bound, since comparisons read the cell through node.field.
bool Evaluate(const TFilter::Node& node, const TDataSet::Store& store, const uint64_t* row) {
  switch (node.type) {
    case TFilter::Node::kAnd:
      for (const auto& child : node.children)
        if (!Evaluate(*child, store, row)) return false;
      return true;
    case TFilter::Node::kOr:
      for (const auto& child : node.children)
        if (Evaluate(*child, store, row)) return true;
      return false;
    case TFilter::Node::kCompare: break;
  }
  int c = node.field->Index();
  // A null cell fails every comparison, including <> and not in.
  if (store.IsNull(row, c)) return false;
  if (node.op == Op::kLike) {
    if (node.compare == Compare::kText) return Like(store.Text(row, c), node.literals[0]);
    // A field that is not text is matched by its standard text, built anew for each record.
    std::string text;
    AppendCellText(*node.field, store, row, text);
    return Like(text, node.literals[0]);
  }
  // Orders the cell against literal i. The numeric path reads `numbers`, which Bind fills in the
  // same order as `literals`.
  auto order_of = [&](size_t i) {
    if (node.compare == Compare::kText) return CompareText(store.Text(row, c), node.literals[i]);
    double value = StorageOf(node.field->Kind()) == CellStorage::kInt
                       ? static_cast<double>(TDataSet::Store::Int(row, c))
                       : TDataSet::Store::Float(row, c);
    return CompareNumbers(value, node.numbers[i], node.compare);
  };
  switch (node.op) {
    // Both bounds are included. Bounds given in reverse, such as '5' and '1', match nothing.
    case Op::kBetween: return order_of(0) >= 0 && order_of(1) <= 0;
    case Op::kIn:
    case Op::kNotIn: {
      bool found = false;
      for (size_t i = 0; i < node.literals.size() && !found; ++i) found = order_of(i) == 0;
      return node.op == Op::kIn ? found : !found;
    }
    default: return Satisfies(node.op, order_of(0));
  }
}

}  // namespace

// The nodes hold their own strings, so `text` is needed only during construction.
TFilter::TFilter(std::string_view text) {
  Parser parser(text);
  root_ = parser.Parse();
}

// Defined here because destroying root_ needs the complete Node type, which the header only
// declares.
TFilter::~TFilter() = default;

// The nodes keep pointers to the data set's fields, so the filter must be bound again once those
// fields are replaced.
void TFilter::Bind(const TDataSet& data_set) {
  BindNode(*root_, data_set);
  bound_ = &data_set;
}

bool TFilter::Matches(const TDataSet::Store& store, const uint64_t* row) const {
  return Evaluate(*root_, store, row);
}

}  // namespace shift
