// The translation of a request's condition section into SQL condition text.
//
// A condition section ("Condition" or "GroupCondition") is a tree of
// "Property" elements (one comparison each: attributes "Name", "Type",
// "Value") and "Group" elements (a parenthesised sub-condition whose "Type"
// attribute is the connector of its children, "and" or "or"); the section
// element's own "Type" is the connector of its children. Values of "between",
// "in" and "not in" hold their items joined by the request separator, an item
// that contains the separator carrying "&stdd;" in its place.
//
// What reaches the SQL text from the request is checked on the way:
//   - every value becomes an SQL string literal (in single quotes, each quote
//     inside doubled), never anything else;
//   - every comparison operator must be one of "=", "<>", ">", ">=", "<",
//     "<=", "like", "in", "not in", "between" (ASCII case ignored);
//   - every column name must be a column name (IsColumnName);
//   - every connector that joins two pieces must be blank, "and" or "or"
//     (ASCII case ignored).
// A text that breaks one of these rules raises shift::Exception with code 0
// whose message quotes the rejected text; no SQL is returned then.
#ifndef SHIFT_DATA_CONDITIONSQL_H_
#define SHIFT_DATA_CONDITIONSQL_H_

#include <string>
#include <string_view>

#include "platform/Xml.h"

namespace shift {

// Rewrites the comparison keywords of a condition section into SQL
// operators, in place: the "Type" attribute of every "Property" element whose
// parent is a "Group" element below another element is compared, trimmed and
// with runs of blanks collapsed, with the keywords EQUAL "=", NOTEQUAL "<>",
// BIGTHAN ">", BIGEQUALTHAN ">=", LESSTHAN "<", LESSEQUALTHAN "<=", LIKE
// "like", IN "in", NOT IN "not in", BETWEEN "between" (ASCII case ignored);
// a match is replaced by its operator, anything else stays as written. The
// names "Group", "Property" and "Type" are matched with exact case here, so a
// "Property" directly below the section keeps its "Type" unconverted. The
// text becomes the serialised section element (no XML declaration); a text
// that does not parse is left unchanged.
class TConditionTypeConverter {
 public:
  static void Convert(std::string& xml);
  // The same rewrite on a parsed section element.
  static void ConvertNode(const xml::Node& root);
};

// The SQL condition text of a whole condition section: the translation of
// its root element in parentheses, or empty text when the text does not
// parse or the translation is empty. Raises as described above.
std::string ConditionToSQL(const std::string& xml, const std::string& separator);

// The SQL text of one level of a condition tree (the section element or a
// "Group" element), recursively; see the file comment for the checks. The
// separator of multi-item values is `separator` (the request's).
std::string ConditionNodeToSQL(const xml::Node& node, const std::string& separator);

// What ConditionNodeToSQL gives for a copy of the section element `section`
// (a document of its own) after TConditionTypeConverter::ConvertNode on it,
// found on the section itself, which stays unchanged: the keywords that the
// conversion would write are replaced while the comparisons are written.
std::string ConvertedConditionNodeToSQL(const xml::Node& section, const std::string& separator);

// True when `name` may stand in SQL text as a column reference: not empty,
// and only ASCII letters, digits, "_" and ".".
bool IsColumnName(std::string_view name);

// `value` as an SQL string literal: in single quotes, every single quote
// inside doubled.
std::string SQLQuotedStr(std::string_view value);

}  // namespace shift

#endif  // SHIFT_DATA_CONDITIONSQL_H_
