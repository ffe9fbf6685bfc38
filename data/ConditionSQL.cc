#include "data/ConditionSQL.h"

#include <array>

#include "platform/Error.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

namespace {

struct Keyword {
  const char* keyword;
  const char* op;
};

// Searched in this order; the right-hand column is also the complete list of
// operators a comparison may use.
constexpr std::array<Keyword, 10> kKeywords = {{
    {"EQUAL", "="},
    {"NOTEQUAL", "<>"},
    {"BIGTHAN", ">"},
    {"BIGEQUALTHAN", ">="},
    {"LESSTHAN", "<"},
    {"LESSEQUALTHAN", "<="},
    {"LIKE", "like"},
    {"IN", "in"},
    {"NOT IN", "not in"},
    {"BETWEEN", "between"},
}};

// Trimmed, with every run of blanks made one blank.
std::string Collapse(std::string_view text) { return ReplaceAll(Trim(text), "  ", " ", true); }

bool IsOperator(std::string_view op) {
  for (const Keyword& k : kKeywords)
    if (SameText(op, k.op)) return true;
  return false;
}

bool IsConnector(std::string_view type) {
  return type.empty() || SameText(type, "and") || SameText(type, "or");
}

// The value ConvertNode gives a "Type" attribute of the value `type`.
std::string ConvertedType(std::string type) {
  const std::string text = Collapse(type);
  for (const Keyword& k : kKeywords)
    if (SameText(text, k.keyword)) return k.op;
  return type;
}

// The comparison of one "Property" element, or empty text when its "Name" or
// "Type" is blank.
// With `convert`, the "Type" as TConditionTypeConverter::ConvertNode leaves
// it: the operator of the keyword it names.
std::string PropertyToSQL(const xml::Node& property, const std::string& separator, bool convert = false) {
  std::string name = Trim(GetAttributeText(property, "Name"));
  std::string type = GetAttributeText(property, "Type");
  if (convert) type = ConvertedType(std::move(type));
  if (name.empty() || Trim(type).empty()) return std::string();
  std::string op = Collapse(type);
  if (!IsOperator(op)) throw Exception("The condition operator \"" + op + "\" is not allowed!");
  if (!IsColumnName(name)) throw Exception("The column name \"" + name + "\" is invalid!");

  const std::string value = GetAttributeText(property, "Value");
  std::string sql = "(";
  sql += name;
  if (SameText(op, "between")) {
    sql += " between ";
    sql += SQLQuotedStr(DecodeSeparator(GetPiece(value, separator, 1), separator));
    sql += " and ";
    sql += SQLQuotedStr(DecodeSeparator(GetPiece(value, separator, 2), separator));
  } else if (SameText(op, "in") || SameText(op, "not in")) {
    std::vector<std::string> items;
    SplitTrimmed(value, separator, items);
    sql += ' ';
    sql += op;
    sql += " (";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) sql += ',';
      sql += SQLQuotedStr(DecodeSeparator(items[i], separator));
    }
    sql += ')';
  } else {
    sql += ' ';
    sql += op;
    sql += ' ';
    sql += SQLQuotedStr(value);
  }
  sql += ')';
  return sql;
}

}  // namespace

bool IsColumnName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string SQLQuotedStr(std::string_view value) {
  // A quote byte is never part of a double-byte character of the Chinese code
  // pages (their trail bytes start at 0x40), so a byte scan is safe.
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

void TConditionTypeConverter::ConvertNode(const xml::Node& root) {
  if (!root) return;
  for (const xml::Node& attribute : root.SelectNodes("//*/Group/Property/@Type")) {
    std::string text = Collapse(attribute.Value());
    for (const Keyword& k : kKeywords) {
      if (SameText(text, k.keyword)) {
        attribute.SetValue(k.op);
        break;
      }
    }
  }
}

void TConditionTypeConverter::Convert(std::string& xml) {
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  ConvertNode(root);
  xml = root.Xml();
}

namespace {

// ConditionNodeToSQL; with `convert`, the "Type" of a "Property" is read as
// ConvertNode on a copy of the section would have left it. ConvertNode's
// path "//*/Group/Property/@Type" picks the "Type" of every "Property"
// element whose parent is a "Group" element below the section's root, names
// without a prefix and outside any namespace, letter case counting:
// `below_root` says that `node` is not the section itself.
std::string NodeToSQL(const xml::Node& node, const std::string& separator, bool convert, bool below_root) {
  const bool converts_children = convert && below_root && !node.InNamespace() && node.Name() == "Group";
  std::string result;
  const std::string type = Trim(GetAttributeText(node, "Type"));
  std::string connector = " " + type + " ";
  auto append = [&](const std::string& piece) {
    if (result.empty()) {
      result = piece;
      return;
    }
    if (!IsConnector(type))
      throw Exception("The condition connector \"" + type + "\" is not allowed!");
    result += connector;
    result += piece;
  };
  for (xml::Node child = node.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() != xml::NodeType::Element) continue;
    const std::string name = child.Name();
    if (SameText(name, "Property")) {
      const bool converted = converts_children && name == "Property" && !child.InNamespace();
      std::string comparison = PropertyToSQL(child, separator, converted);
      if (!comparison.empty()) append(comparison);
    } else if (SameText(name, "Group")) {
      std::string sub = NodeToSQL(child, separator, convert, true);
      if (sub.empty()) continue;
      if (!type.empty()) {
        sub = " (" + sub + ") ";
      } else {
        connector.clear();
      }
      append(sub);
    }
  }
  return result;
}

}  // namespace

std::string ConditionNodeToSQL(const xml::Node& node, const std::string& separator) {
  return NodeToSQL(node, separator, false, false);
}

std::string ConvertedConditionNodeToSQL(const xml::Node& section, const std::string& separator) {
  return NodeToSQL(section, separator, true, false);
}

std::string ConditionToSQL(const std::string& xml, const std::string& separator) {
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return std::string();
  std::string sql = ConditionNodeToSQL(root, separator);
  if (sql.empty()) return sql;
  return "(" + sql + ")";
}

}  // namespace shift
