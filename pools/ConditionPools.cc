#include "pools/ConditionPools.h"

#include <typeinfo>

#include "platform/FastPath.h"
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
  Translate(root);
}

void TConditionPool::FromNode(const xml::Node& node) {
  if (typeid(*this) != typeid(TConditionPool) && typeid(*this) != typeid(TGroupConditionPool)) {
    TBaseStrPool::FromNode(node);
    return;
  }
  // The conversion's keywords are read as it would write them, on the
  // section as it stands: no copy is made and the request stays unchanged.
  if (SHIFT_FAST(ConditionWithoutCopy)) {
    if (node.Type() != xml::NodeType::Element) return;
    const std::string sql = ConvertedConditionNodeToSQL(node, Separator());
    Value = sql.empty() ? std::string() : "(" + sql + ")";
    return;
  }
  // The copy is the section as its own document, where the conversion's
  // paths ("//...") see this section alone, as they do in a parse of its
  // text.
  xml::Document copy = xml::Document::CopyOf(node);
  if (xml::Node root = copy.DocumentElement()) Translate(root);
}

void TConditionPool::Translate(const xml::Node& root) {
  TConditionTypeConverter::ConvertNode(root);
  std::string sql = ConditionNodeToSQL(root, Separator());
  Value = sql.empty() ? std::string() : "(" + sql + ")";
}

}  // namespace shift
