#include "platform/drivers/ReadPolicy.h"

#include "platform/CodePage.h"
#include "platform/drivers/Sql.h"

namespace shift::db::policy {

namespace {

using std::string_view_literals::operator""sv;

// SQLite: the core scalar functions that only compute a value from their
// arguments, the aggregates and the date-time functions. Also left out:
// randomblob, zeroblob, load_extension, fts3_tokenizer, the sqlite_*
// functions, changes and last_insert_rowid. CAST, CASE, BETWEEN, IN and
// COLLATE are no functions and need no leave.
constexpr std::string_view kSqliteFunctions[] = {
    "abs"sv,     "avg"sv,      "char"sv,      "coalesce"sv,  "count"sv,     "date"sv,     "datetime"sv,
    "glob"sv,    "group_concat"sv, "hex"sv,   "ifnull"sv,    "iif"sv,       "instr"sv,    "julianday"sv,
    "length"sv,  "like"sv,     "likelihood"sv, "likely"sv,   "lower"sv,     "ltrim"sv,    "max"sv,
    "min"sv,     "nullif"sv,   "quote"sv,     "replace"sv,   "round"sv,     "rtrim"sv,    "sign"sv,
    "strftime"sv, "substr"sv,  "substring"sv, "sum"sv,       "time"sv,      "total"sv,    "trim"sv,
    "typeof"sv,  "unicode"sv,  "unixepoch"sv, "unlikely"sv,  "upper"sv,
};

// PostgreSQL, names of pg_catalog: the same families, less the two whose
// result can outgrow the statement without bound where SQLite would stop
// at its value limit and PostgreSQL only at 1 GB: replace (nested, each
// level doubles a text) and string_agg (a text of every row of a join).
// The grammar turns
// some syntax into calls of its own (EXTRACT, POSITION, SUBSTRING ... FROM,
// TRIM, OVERLAY, AT TIME ZONE, LIKE ... ESCAPE), listed here too.
// COALESCE, NULLIF, GREATEST, LEAST, CASE, CAST, IN and BETWEEN are no
// function calls in the tree.
constexpr std::string_view kPostgresFunctions[] = {
    // aggregates
    "avg"sv, "bool_and"sv, "bool_or"sv, "count"sv, "every"sv, "max"sv, "min"sv, "sum"sv,
    // numbers
    "abs"sv, "ceil"sv, "ceiling"sv, "div"sv, "floor"sv, "mod"sv, "round"sv, "sign"sv, "trunc"sv,
    // texts
    "ascii"sv, "btrim"sv, "char_length"sv, "character_length"sv, "chr"sv, "concat"sv, "concat_ws"sv,
    "initcap"sv, "left"sv, "length"sv, "like_escape"sv, "lower"sv, "ltrim"sv, "octet_length"sv,
    "overlay"sv, "position"sv, "reverse"sv, "right"sv, "rtrim"sv, "split_part"sv,
    "strpos"sv, "substr"sv, "substring"sv, "to_hex"sv, "translate"sv, "upper"sv,
    // date-time and their texts
    "age"sv, "date_part"sv, "date_trunc"sv, "extract"sv, "isfinite"sv, "justify_days"sv,
    "justify_hours"sv, "justify_interval"sv, "make_date"sv, "make_interval"sv, "make_time"sv,
    "make_timestamp"sv, "now"sv, "timezone"sv, "to_char"sv, "to_date"sv, "to_number"sv,
    "to_timestamp"sv,
};

// The kinds of a raw parse tree a read of tables needs. Left out, among
// others: range_function (table functions such as generate_series in
// FROM), range_table_func (XMLTABLE), range_table_sample, xml_expr,
// xml_serialize, locking_clause, into_clause, param_ref, a_indirection and
// a_array_expr (arrays), named_arg_expr, every statement but select_stmt.
constexpr std::string_view kPostgresNodes[] = {
    "select_stmt"sv, "res_target"sv,   "column_ref"sv, "a_const"sv,     "a_expr"sv,
    "bool_expr"sv,   "null_test"sv,    "boolean_test"sv, "func_call"sv, "type_cast"sv,
    "type_name"sv,   "case_expr"sv,    "case_when"sv,  "coalesce_expr"sv, "min_max_expr"sv,
    "sub_link"sv,    "range_var"sv,    "join_expr"sv,  "range_subselect"sv, "sort_by"sv,
    "a_star"sv,      "string"sv,       "integer"sv,    "float"sv,       "boolean"sv,
    "list"sv,        "sqlvalue_function"sv, "common_table_expr"sv, "window_def"sv,
    "collate_clause"sv, "row_expr"sv,  "grouping_set"sv,
};

// The types a statement may cast to (the last part of the name as the
// grammar gives it: "int" is int4, "double precision" float8, "varchar(n)"
// varchar). The reg* types look objects up by name and are left out.
constexpr std::string_view kPostgresTypes[] = {
    "bool"sv,    "boolean"sv, "int2"sv,   "int4"sv,   "int8"sv,   "smallint"sv, "integer"sv,
    "int"sv,     "bigint"sv,  "numeric"sv, "decimal"sv, "float4"sv, "float8"sv, "real"sv,
    "money"sv,   "text"sv,    "varchar"sv, "bpchar"sv, "char"sv,   "character"sv, "date"sv,
    "time"sv,    "timetz"sv,  "timestamp"sv, "timestamptz"sv, "interval"sv, "bytea"sv,
};

// Comparison, arithmetic, concatenation and the LIKE forms (~~, ~~*, and
// their negations). Regular expressions, bit, array, geometric, JSON and
// text-search operators are left out.
constexpr std::string_view kPostgresOperators[] = {
    "="sv, "<>"sv, "<"sv, ">"sv, "<="sv, ">="sv, "+"sv, "-"sv, "*"sv, "/"sv, "%"sv, "||"sv,
    "~~"sv, "!~~"sv, "~~*"sv, "!~~*"sv,
};

const EnginePolicy kSqlite{"SQLite", kSqliteFunctions, {}, {}, {}};
const EnginePolicy kPostgres{"PostgreSQL", kPostgresFunctions, kPostgresNodes, kPostgresTypes,
                             kPostgresOperators};

}  // namespace

const EnginePolicy& Sqlite() { return kSqlite; }
const EnginePolicy& Postgres() { return kPostgres; }

bool Allows(std::span<const std::string_view> list, std::string_view name) {
  for (std::string_view allowed : list)
    if (SameText(name, allowed)) return true;
  return false;
}

namespace {

bool HoldsMarker(std::string_view sql) {
  bool literal = false;
  for (char c : sql) {
    if (c == '\'') literal = !literal;  // '' inside a literal closes and reopens it
    else if (c == '?' && !literal) return true;
  }
  return false;
}

size_t FirstSemicolon(std::string_view sql) {
  bool literal = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') literal = !literal;
    else if (c == ';' && !literal) return i;
  }
  return sql.size();
}

bool HoldsSecondStatement(std::string_view sql) {
  for (size_t j = FirstSemicolon(sql) + 1; j < sql.size(); ++j)
    if (sql[j] != ' ' && sql[j] != '\t' && sql[j] != '\r' && sql[j] != '\n' && sql[j] != '\f' && sql[j] != '\v' &&
        sql[j] != ';')
      return true;
  return false;
}

[[noreturn]] void Refuse(const std::string& message, bool request) {
  throw EDatabaseError(message, {{0, message}}, request ? EDatabaseError::kRefused : EDatabaseError::kStatement);
}

}  // namespace

size_t StatementEnd(std::string_view utf8_sql) { return FirstSemicolon(utf8_sql); }

void RefuseMarkers() { Refuse("The statement is refused: it holds parameter markers", true); }

void CheckStatementText(const std::string& utf8_sql, const TReadPolicy* policy, bool postgres) {
  const bool request = policy != nullptr;
  if (utf8_sql.find('\0') != std::string::npos) Refuse("The statement holds a zero byte", request);
  if (request && HoldsMarker(utf8_sql)) RefuseMarkers();
  if (HoldsSecondStatement(utf8_sql))
    Refuse("The statement is refused: the text holds more than one statement", request);
  // PostgreSQL reads the text with the grammar of the judge: what the judge
  // allows is what the server runs.
  if (request && postgres) {
    const std::string reason = PostgresViolation(utf8_sql, *policy);
    if (!reason.empty()) Refuse("The statement is refused: " + codepage::FromUtf8(reason), true);
  }
}

}  // namespace shift::db::policy
