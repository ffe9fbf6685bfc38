#include "pools/StrPools.h"

#include <typeinfo>

#include "support/Resources.h"
#include "support/XmlUtils.h"

namespace shift {

// ---------------------------------------------------------------------------
// TBaseStrPool

void TBaseStrPool::Clear() {
  TBasePool::Clear();
  Value.clear();
}

// ---------------------------------------------------------------------------
// TTextNodePool

void TTextNodePool::FromXML(const std::string& xml) {
  xml::Document doc = LoadXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  Value = GetNodeText(root);
  NodeName = root.Name();
}

void TTextNodePool::FromNode(const xml::Node& node) {
  if (typeid(*this) != typeid(TTextNodePool)) {
    TBaseStrPool::FromNode(node);
    return;
  }
  Value = node.Text();
  NodeName = node.Name();
}

void TTextNodePool::ToXML(std::string& xml) {
  // Forgotten first, so that neither an exception nor the DOM path leaves the size of an earlier
  // text behind.
  stable_size_ = std::string::npos;
  if (NodeName.empty()) throw EXmlNode(LoadResString(TResString::NodeNameRequired), -9005);
  std::string direct;
  if (AppendTextElement(direct, NodeName, Value)) {
    xml = std::move(direct);
    stable_size_ = xml.size();
    return;
  }
  // NodeName is pasted into markup, so the parsed root is compared with it. `xml` is assigned only
  // after these checks.
  xml::Document doc = LoadXMLDocument("<" + NodeName + "/>");
  xml::Node root = doc.DocumentElement();
  // "<a b='1'/>" or "<a />" parse too, but then the name was no element name.
  if (!root || root.Name() != NodeName || root.AttributeCount() != 0)
    throw EXmlNode(LoadResString(TResString::NodeNameInvalid), -9009);
  root.SetText(Value);
  xml = root.Xml();
}

// ---------------------------------------------------------------------------
// TBaseStringsPool

void TBaseStringsPool::ToXML(std::string& xml) {
  const std::string& separator = Separator();
  std::string result;
  for (size_t i = 0; i < Strings.size(); ++i) {
    if (i > 0) result += separator;
    result += EncodeSeparator(Strings[i], separator);
  }
  xml = std::move(result);
}

void TBaseStringsPool::FromXML(const std::string&) {}

void TBaseStringsPool::Clear() {
  TBasePool::Clear();
  Strings.clear();
}

// ---------------------------------------------------------------------------
// TDefaultPool

void TDefaultPool::ToXML(std::string& xml) { xml = Value; }

void TDefaultPool::FromXML(const std::string& xml) { Value = xml; }

void TDefaultPool::Clear() {
  TBasePool::Clear();
  Value.clear();
}

}  // namespace shift
