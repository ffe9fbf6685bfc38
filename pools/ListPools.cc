/*
 * Reads list sections of a request into the form the pools hold, and writes the order list back. A
 * section arrives either as text through FromXML or as an element of an already parsed tree
 * through FromNode, which avoids a second parse. The pool's Separator() divides the incoming
 * items; order and calculated lists end up comma-separated in Value, while a property list is
 * split into Strings.
 */
#include "pools/ListPools.h"

#include <typeinfo>

#include "platform/CodePage.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

// One pass from left to right: inserted text is not searched again, so new_text may contain
// old_text. An empty old_text returns the text unchanged, since `from` could otherwise stop
// advancing. With "a;b", ";" and ",", the match at 1 appends "a" and ",", and the tail from 2
// gives "a,b".
std::string ReplaceEach(std::string_view text, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = codepage::Find(text, old_text, 0); at != std::string_view::npos;
       at = codepage::Find(text, old_text, from)) {
    out.append(text.substr(from, at - from));
    out.append(new_text);
    from = at + old_text.size();
  }
  out.append(text.substr(from));
  return out;
}

// ---------------------------------------------------------------------------
// TOrderListPool

void TOrderListPool::FromXML(const std::string& xml) {
  TTextNodePool::FromXML(xml);
  Value = ReplaceEach(Value, Separator(), ",");
}

void TOrderListPool::FromNode(const xml::Node& node) {
  // The exact type is compared because a further descendant may read its text differently, which
  // the shortcut below would bypass.
  if (typeid(*this) != typeid(TOrderListPool) && typeid(*this) != typeid(TGroupListPool)) {
    TTextNodePool::FromNode(node);
    return;
  }
  Value = ReplaceEach(node.Text(), Separator(), ",");
  NodeName = node.Name();
}

void TOrderListPool::ToXML(std::string& xml) {
  TTextNodePool::ToXML(xml);
  xml = ReplaceEach(xml, ",", Separator());
}

// ---------------------------------------------------------------------------
// TGetDataPropertyListPool

namespace {

// A property list names at most this many columns: each is one column of
// every row of the response.
void CheckColumnCount(const std::vector<std::string>& names) {
  // A list of exactly the limit passes.
  if (names.size() > kMaxPropertyListColumns)
    throw Exception("The request cannot be read: the PropertyList names " + std::to_string(names.size()) +
                    " columns, more than the limit of " + std::to_string(kMaxPropertyListColumns));
}

}  // namespace

void TGetDataPropertyListPool::FromXML(const std::string& xml) {
  // Emptied before parsing, so a text without a root element leaves no names from an earlier read.
  Strings.clear();
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  SplitTrimmed(GetNodeText(root), Separator(), Strings);
  CheckColumnCount(Strings);
}

void TGetDataPropertyListPool::FromNode(const xml::Node& node) {
  if (typeid(*this) != typeid(TGetDataPropertyListPool)) {
    TBaseStringsPool::FromNode(node);
    return;
  }
  Strings.clear();
  SplitTrimmed(node.Text(), Separator(), Strings);
  CheckColumnCount(Strings);
}

// ---------------------------------------------------------------------------
// TGetCaculatePropertyListPool

void TGetCaculatePropertyListPool::FromXML(const std::string& xml) {
  xml::Document doc = LoadXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  ReadProperties(root);
}

void TGetCaculatePropertyListPool::FromNode(const xml::Node& node) {
  if (typeid(*this) != typeid(TGetCaculatePropertyListPool)) {
    TBaseStrPool::FromNode(node);
    return;
  }
  ReadProperties(node);
}

// With separator ";", Name "a;b" and Type "SUM" build ",SUM(a),SUM(b)", and dropping the leading
// comma gives "SUM(a),SUM(b)". A missing or blank Type adds the bare names.
void TGetCaculatePropertyListPool::ReadProperties(const xml::Node& root) {
  const std::string& separator = Separator();
  std::string list;
  for (xml::Node child = root.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() != xml::NodeType::Element || child.Name() != "Property") continue;
    std::string names = GetAttributeText(child, "Name");
    if (names.empty()) continue;
    xml::Node type_attribute = child.Attribute("Type");
    std::string function = type_attribute ? type_attribute.Value() : std::string();
    bool apply = !Trim(function).empty();
    // Cutting the pieces one after another visits every piece that has text;
    // the pieces counted beyond them are empty and would be skipped anyway.
    while (!names.empty()) {
      // Shortens `names` as it cuts, which is what ends the loop.
      std::string piece = CutFirstPiece(names, separator);
      // Trimming only decides whether a piece is blank; the piece is added with its spaces.
      if (Trim(piece).empty()) continue;
      list += ',';
      if (apply) {
        list += function;
        list += '(';
        list += piece;
        list += ')';
      } else {
        list += piece;
      }
    }
  }
  if (!list.empty()) list.erase(0, 1);
  // Assigned even when no property matched, so an old list does not survive.
  Value = std::move(list);
}

void TGetCaculatePropertyListPool::ToXML(std::string& xml) { xml.clear(); }

}  // namespace shift
