#include "pools/ConditionPools.h"

#include "support/XmlUtils.h"

namespace shift {

void TConditionPool::ToXML(std::string& xml) { xml.clear(); }

void TConditionPool::FromXML(const std::string& xml) {
  // Convert rewrites the parsed section and serialises it, and ConditionToSQL
  // parses that text again; since serialising a parsed element and parsing it
  // again gives the same tree, both steps run on one parse here.
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  TConditionTypeConverter::ConvertNode(root);
  std::string sql = ConditionNodeToSQL(root);
  Value = sql.empty() ? std::string() : "(" + sql + ")";
}

}  // namespace shift
