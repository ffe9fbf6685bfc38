#include "platform/Xml.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/Error.h"

namespace shift::xml {
namespace detail {

// One libxml2 document, with the nodes that belong to it but hang in no tree
// (created and not yet inserted, or removed). Freed when the last handle of
// the document or of one of its nodes goes away.
struct DocState {
  explicit DocState(xmlDocPtr d) : doc(d) {}
  ~DocState() {
    for (xmlNodePtr node : detached)
      if (node->parent == nullptr) xmlFreeNode(node);
    xmlFreeDoc(doc);
  }
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;

  xmlDocPtr doc;
  // Roots of detached subtrees; a node in this set never has a parent.
  std::unordered_set<xmlNodePtr> detached;
};

// The handle count of one node, kept in the node's _private field while any
// handle to it exists. It holds the document that currently contains the
// node; moving a node into another document updates it.
struct Anchor {
  size_t refs;
  xmlNodePtr node;
  std::shared_ptr<DocState> state;
};

}  // namespace detail

using detail::Anchor;
using detail::DocState;

namespace {

// ---------------------------------------------------------------------------
// Set-up and small helpers

xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
  return nullptr;
}

void IgnoreStructuredError(void*, xmlErrorPtr) {}

void EnsureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // A second guard behind the parse options: no document can make the
    // parser open a file or a URL.
    xmlSetExternalEntityLoader(RefuseExternalEntity);
  });
}

// Options for untrusted text. Never add NOENT, DTDLOAD, DTDATTR, DTDVALID,
// XINCLUDE or HUGE: each of them lets a document reach files or switches off
// the parser's limits. NODICT keeps every name in the node itself, because
// nodes move between documents.
constexpr int kParseOptions = XML_PARSE_NODICT | XML_PARSE_IGNORE_ENC | XML_PARSE_NONET |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// A text value on its way into the tree, as UTF-8. XML cannot carry the
// control characters below U+0020 other than tab, line feed and carriage
// return (not even as character references), and the tree's C strings end at
// a NUL; each such byte becomes "?", the mark of a character the output
// cannot hold, so that the rest of the value and the document stay intact.
std::string InText(std::string_view value) {
  std::string utf8 = codepage::ToUtf8(value);
  for (char& c : utf8) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') c = '?';
  }
  return utf8;
}

std::string Out(const xmlChar* utf8) { return utf8 == nullptr ? std::string() : codepage::FromUtf8(C(utf8)); }

bool IsTextLike(xmlElementType t) {
  return t == XML_TEXT_NODE || t == XML_CDATA_SECTION_NODE || t == XML_COMMENT_NODE || t == XML_PI_NODE;
}

// Nodes whose child list is part of the tree (the children of a document
// type or an entity reference are declarations, not content).
bool HasTreeChildren(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE ||
         n->type == XML_ATTRIBUTE_NODE;
}

// Calls f for every node below root in document order (not for root itself
// and not for attributes), without recursion.
template <class F>
void ForEachDescendant(xmlNodePtr root, F&& f) {
  if (!HasTreeChildren(root)) return;
  xmlNodePtr cur = root->children;
  while (cur != nullptr) {
    f(cur);
    if (cur->children != nullptr && HasTreeChildren(cur)) {
      cur = cur->children;
      continue;
    }
    while (cur->next == nullptr) {
      cur = cur->parent;
      if (cur == root || cur == nullptr) return;
    }
    cur = cur->next;
  }
}

// Calls f for root, every node below it and every attribute (with the text
// nodes of the attribute) in the subtree.
template <class F>
void ForEachInSubtree(xmlNodePtr root, F&& f) {
  auto visit = [&f](xmlNodePtr n) {
    f(n);
    if (n->type == XML_ELEMENT_NODE)
      for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        f(reinterpret_cast<xmlNodePtr>(a));
        for (xmlNodePtr t = a->children; t != nullptr; t = t->next) f(t);
      }
  };
  visit(root);
  ForEachDescendant(root, visit);
}

bool HasHandles(xmlNodePtr root) {
  bool found = false;
  ForEachInSubtree(root, [&found](xmlNodePtr n) { found = found || n->_private != nullptr; });
  return found;
}

// Moves every handle of the subtree over to `state`.
void MoveHandles(xmlNodePtr root, const std::shared_ptr<DocState>& state) {
  ForEachInSubtree(root, [&state](xmlNodePtr n) {
    if (n->_private != nullptr) static_cast<Anchor*>(n->_private)->state = state;
  });
}

// Appends an unlinked node (no parent, no siblings) to parent's child list.
// Unlike xmlAddChild this never merges text nodes, so no handle dangles.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last != nullptr)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

// Takes a subtree out of the tree it is in. A subtree that some handle still
// refers to is kept (detached) until its document goes; others are freed.
void Discard(DocState& state, xmlNodePtr node) {
  xmlUnlinkNode(node);
  if (HasHandles(node))
    state.detached.insert(node);
  else
    xmlFreeNode(node);
}

void SetEncodingUtf8(xmlDocPtr doc) {
  // With an encoding set, libxml2 writes non-ASCII text as it is instead of
  // as character references; the serialiser output is then UTF-8.
  if (doc->encoding != nullptr) xmlFree(const_cast<xmlChar*>(doc->encoding));
  doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
}

// Replaces all children of an element or attribute by one text node (by
// none when `utf8` is empty).
void ReplaceChildrenByText(DocState& state, xmlNodePtr parent, const std::string& utf8) {
  while (parent->children != nullptr) Discard(state, parent->children);
  if (utf8.empty()) return;
  xmlNodePtr text = xmlNewDocTextLen(parent->doc, X(utf8), static_cast<int>(utf8.size()));
  if (text == nullptr) throw EXmlError("Cannot create a text node");
  LinkLast(parent, text);
}

std::string QualifiedName(const xmlNode* n) {
  std::string name;
  if (n->ns != nullptr && n->ns->prefix != nullptr) {
    name = C(n->ns->prefix);
    name += ':';
  }
  if (n->name != nullptr) name += C(n->name);
  return name;
}

std::string ChildText(const xmlNode* n) {
  std::string text;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next)
    if (c->content != nullptr) text += C(c->content);
  return text;
}

std::string ValidName(std::string_view name, const char* what) {
  std::string utf8 = codepage::ToUtf8(name);
  if (utf8.empty() || utf8.find('\0') != std::string::npos || xmlValidateName(X(utf8), 0) != 0)
    throw EXmlError("Invalid XML " + std::string(what) + " name: " + std::string(name));
  return utf8;
}

// ---------------------------------------------------------------------------
// Loading: entity expansion, text merging, white space

constexpr int kMaxEntityDepth = 40;
// The expansion cost of a node that is not text: its names and texts plus
// this allowance for the node itself.
constexpr size_t kNodeCost = 64;

class Expander {
 public:
  Expander(xmlDocPtr doc, size_t budget) : doc_(doc), budget_(budget) {}

  // Expands every entity reference of the element and its subtree, merges
  // adjacent text and drops text that holds only white space. False when the
  // document must be rejected.
  bool Element(xmlNodePtr element) {
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next)
      if (!Attribute(a)) return false;
    xmlNodePtr child = element->children;
    element->children = element->last = nullptr;
    std::string run;
    bool ok = true;
    while (child != nullptr) {
      xmlNodePtr next = child->next;
      child->prev = child->next = nullptr;
      child->parent = nullptr;
      if (!ok) {
        xmlFreeNode(child);
      } else if (child->type == XML_TEXT_NODE) {
        if (child->content != nullptr) run += C(child->content);
        xmlFreeNode(child);
      } else if (child->type == XML_ENTITY_REF_NODE) {
        ok = Reference(child->name, element, run, 1);
        xmlFreeNode(child);
      } else {
        Flush(element, run);
        LinkLast(element, child);
        if (child->type == XML_ELEMENT_NODE) ok = Element(child);
      }
      child = next;
    }
    if (ok) Flush(element, run);
    return ok;
  }

 private:
  bool Pay(size_t cost) {
    if (cost > budget_) return false;
    budget_ -= cost;
    return true;
  }

  static size_t SubtreeCost(xmlNodePtr root) {
    size_t cost = 0;
    ForEachInSubtree(root, [&cost](xmlNodePtr n) {
      cost += (n->type == XML_TEXT_NODE ? 0 : kNodeCost);
      if (n->name != nullptr) cost += std::strlen(C(n->name));
      if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE && n->content != nullptr)
        cost += std::strlen(C(n->content));
    });
    return cost;
  }

  // The entity that a reference names; nullptr when the document does not
  // declare it.
  xmlEntityPtr Lookup(const xmlChar* name) { return xmlGetDocEntity(doc_, name); }

  static bool IsExternal(xmlEntityPtr e) {
    return e->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY ||
           e->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY;
  }

  // Expands the reference `name` at the end of `parent`: its text goes into
  // `run`, other nodes are copied in.
  bool Reference(const xmlChar* name, xmlNodePtr parent, std::string& run, int depth) {
    xmlEntityPtr entity = Lookup(name);
    if (entity == nullptr || depth > kMaxEntityDepth) return false;
    if (IsExternal(entity)) return true;  // never loaded: expands to nothing
    if (entity->children == nullptr) return entity->content == nullptr || *entity->content == 0;
    for (xmlNodePtr c = entity->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE) {
        size_t n = c->content == nullptr ? 0 : std::strlen(C(c->content));
        if (!Pay(n)) return false;
        run.append(C(c->content), n);
      } else if (c->type == XML_ENTITY_REF_NODE) {
        if (!Reference(c->name, parent, run, depth + 1)) return false;
      } else {
        if (!Pay(SubtreeCost(c))) return false;
        Flush(parent, run);
        xmlNodePtr copy = xmlDocCopyNode(c, doc_, 1);
        if (copy == nullptr) return false;
        LinkLast(parent, copy);
        if (copy->type == XML_ELEMENT_NODE && !Element(copy)) return false;
      }
    }
    return true;
  }

  // The text of an entity used inside an attribute value.
  bool ReferenceText(const xmlChar* name, std::string& value, int depth) {
    xmlEntityPtr entity = Lookup(name);
    if (entity == nullptr || depth > kMaxEntityDepth) return false;
    if (IsExternal(entity)) return true;
    if (entity->children == nullptr) return entity->content == nullptr || *entity->content == 0;
    for (xmlNodePtr c = entity->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE) {
        size_t n = c->content == nullptr ? 0 : std::strlen(C(c->content));
        if (!Pay(n)) return false;
        value.append(C(c->content), n);
      } else if (c->type == XML_ENTITY_REF_NODE) {
        if (!ReferenceText(c->name, value, depth + 1)) return false;
      } else {
        return false;  // markup in an attribute value
      }
    }
    return true;
  }

  bool Attribute(xmlAttrPtr attribute) {
    bool has_reference = false;
    for (xmlNodePtr c = attribute->children; c != nullptr; c = c->next)
      has_reference = has_reference || c->type == XML_ENTITY_REF_NODE;
    if (!has_reference) return true;
    std::string value;
    for (xmlNodePtr c = attribute->children; c != nullptr; c = c->next) {
      if (c->type == XML_ENTITY_REF_NODE) {
        if (!ReferenceText(c->name, value, 1)) return false;
      } else if (c->content != nullptr) {
        value += C(c->content);
      }
    }
    xmlFreeNodeList(attribute->children);
    attribute->children = attribute->last = nullptr;
    if (!value.empty()) {
      xmlNodePtr text = xmlNewDocTextLen(doc_, X(value), static_cast<int>(value.size()));
      if (text == nullptr) return false;
      LinkLast(reinterpret_cast<xmlNodePtr>(attribute), text);
    }
    return true;
  }

  // Ends a run of text: one text node, unless it holds only white space.
  void Flush(xmlNodePtr parent, std::string& run) {
    if (run.find_first_not_of(" \t\r\n") != std::string::npos) {
      xmlNodePtr text = xmlNewDocTextLen(doc_, X(run), static_cast<int>(run.size()));
      if (text != nullptr) LinkLast(parent, text);
    }
    run.clear();
  }

  xmlDocPtr doc_;
  size_t budget_;
};

// ---------------------------------------------------------------------------
// Serialising

int AppendToString(void* context, const char* buffer, int length) {
  static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
  return length;
}

// libxml2 writes the value of a namespace declaration as it stands, so a
// value holding "&", "<" or both quote characters would not parse again.
// While a subtree is serialised, such values hold their escaped form (which
// is written unchanged); the destructor puts the values back.
class EscapedNamespaceValues {
 public:
  explicit EscapedNamespaceValues(xmlNodePtr node) {
    if (node->type != XML_ELEMENT_NODE) return;
    for (xmlNodePtr n = node; n != nullptr;) {
      if (n->type == XML_ELEMENT_NODE)
        for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) Escape(ns);
      if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
        n = n->children;
        continue;
      }
      while (n != node && n->next == nullptr) n = n->parent;
      if (n == node) break;
      n = n->next;
    }
  }
  ~EscapedNamespaceValues() {
    for (auto& [ns, href] : saved_) {
      xmlFree(const_cast<xmlChar*>(ns->href));
      ns->href = href;
    }
  }
  EscapedNamespaceValues(const EscapedNamespaceValues&) = delete;
  EscapedNamespaceValues& operator=(const EscapedNamespaceValues&) = delete;

 private:
  void Escape(xmlNsPtr ns) {
    if (ns->href == nullptr) return;
    std::string value = C(ns->href), escaped;
    if (value.find_first_of("&<>\"\t\n\r") == std::string::npos) return;
    for (char c : value) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\t': escaped += "&#9;"; break;
        case '\n': escaped += "&#10;"; break;
        case '\r': escaped += "&#13;"; break;
        default: escaped += c;
      }
    }
    xmlChar* copy = xmlStrdup(X(escaped));
    if (copy == nullptr) return;
    saved_.emplace_back(ns, const_cast<xmlChar*>(ns->href));
    ns->href = copy;
  }

  std::vector<std::pair<xmlNsPtr, xmlChar*>> saved_;
};

// The UTF-8 serialisation of one node, without declaration or formatting.
std::string SaveUtf8(xmlNodePtr node) {
  std::string out;
  EscapedNamespaceValues escaped(node);
  xmlSaveCtxtPtr save = xmlSaveToIO(AppendToString, nullptr, &out, "UTF-8", XML_SAVE_NO_DECL);
  if (save == nullptr) throw EXmlError("Cannot serialise XML");
  xmlSaveTree(save, node);
  xmlSaveClose(save);
  return out;
}

std::string DeclarationEncoding() {
  return codepage::IsDoubleByte() ? std::string("GB2312") : codepage::SystemCodePage();
}

std::string SaveDocumentUtf8(xmlDocPtr doc) {
  if (doc->children == nullptr) return std::string();
  std::string out = "<?xml version=\"";
  out += doc->version != nullptr ? C(doc->version) : "1.0";
  out += "\" encoding=\"";
  out += codepage::ToUtf8(DeclarationEncoding());
  out += "\"?>\n";
  for (xmlNodePtr c = doc->children; c != nullptr; c = c->next) {
    out += SaveUtf8(c);
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------
// XPath

std::vector<xmlNodePtr> Evaluate(xmlNodePtr context, std::string_view expression, bool first_only) {
  std::string utf8 = codepage::ToUtf8(expression);
  xmlXPathContextPtr xpath = xmlXPathNewContext(context->doc);
  if (xpath == nullptr) throw EXmlError("Cannot create an XPath context");
  xpath->node = context;
  xpath->error = IgnoreStructuredError;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(X(utf8), xpath);
  xmlXPathFreeContext(xpath);
  if (result == nullptr) throw EXmlError("Invalid XPath expression: " + std::string(expression));
  if (result->type != XPATH_NODESET) {
    xmlXPathFreeObject(result);
    throw EXmlError("The XPath expression selects no nodes: " + std::string(expression));
  }
  std::vector<xmlNodePtr> nodes;
  if (xmlNodeSetPtr set = result->nodesetval; set != nullptr) {
    for (int i = 0; i < set->nodeNr; ++i) {
      xmlNodePtr n = set->nodeTab[i];
      if (n == nullptr || n->type == XML_NAMESPACE_DECL) continue;
      nodes.push_back(n);
      if (first_only) break;
    }
  }
  xmlXPathFreeObject(result);
  return nodes;
}

// ---------------------------------------------------------------------------
// Handles

Anchor* Acquire(const std::shared_ptr<DocState>& state, xmlNodePtr node) {
  if (node == nullptr) return nullptr;
  if (node->_private != nullptr) {
    auto* anchor = static_cast<Anchor*>(node->_private);
    ++anchor->refs;
    return anchor;
  }
  auto* anchor = new Anchor{1, node, state};
  node->_private = anchor;
  return anchor;
}

void Release(Anchor* anchor) noexcept {
  if (anchor == nullptr || --anchor->refs != 0) return;
  anchor->node->_private = nullptr;
  delete anchor;  // may free the document
}

std::shared_ptr<DocState> NewDocument() {
  EnsureInitialised();
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (doc == nullptr) throw EXmlError("Cannot create an XML document");
  SetEncodingUtf8(doc);
  return std::make_shared<DocState>(doc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Node

Node::Node(const Node& other) noexcept : anchor_(other.anchor_) {
  if (anchor_ != nullptr) ++anchor_->refs;
}

Node::Node(Node&& other) noexcept : anchor_(other.anchor_) { other.anchor_ = nullptr; }

Node& Node::operator=(const Node& other) noexcept {
  if (other.anchor_ != nullptr) ++other.anchor_->refs;
  Release(anchor_);
  anchor_ = other.anchor_;
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    Release(anchor_);
    anchor_ = other.anchor_;
    other.anchor_ = nullptr;
  }
  return *this;
}

Node::~Node() { Release(anchor_); }

bool operator==(const Node& a, const Node& b) noexcept { return a.anchor_ == b.anchor_; }

NodeType Node::Type() const noexcept {
  if (anchor_ == nullptr) return NodeType::None;
  switch (anchor_->node->type) {
    case XML_ELEMENT_NODE: return NodeType::Element;
    case XML_ATTRIBUTE_NODE: return NodeType::Attribute;
    case XML_TEXT_NODE: return NodeType::Text;
    case XML_CDATA_SECTION_NODE: return NodeType::CData;
    case XML_COMMENT_NODE: return NodeType::Comment;
    case XML_PI_NODE: return NodeType::ProcessingInstruction;
    case XML_DOCUMENT_NODE: return NodeType::Document;
    case XML_DTD_NODE: return NodeType::DocumentType;
    default: return NodeType::Other;
  }
}

std::string Node::Name() const {
  if (anchor_ == nullptr) return std::string();
  const xmlNode* n = anchor_->node;
  switch (n->type) {
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE: return "#document";
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return codepage::FromUtf8(QualifiedName(n));
    default: return Out(n->name);
  }
}

std::string Node::Value() const {
  if (anchor_ == nullptr) return std::string();
  const xmlNode* n = anchor_->node;
  if (n->type == XML_ATTRIBUTE_NODE) return codepage::FromUtf8(ChildText(n));
  if (IsTextLike(n->type)) return Out(n->content);
  return std::string();
}

void Node::SetValue(std::string_view value) const {
  if (anchor_ == nullptr) throw EXmlError("Cannot set the value of no node");
  xmlNodePtr n = anchor_->node;
  std::string utf8 = InText(value);
  if (n->type == XML_ATTRIBUTE_NODE) {
    ReplaceChildrenByText(*anchor_->state, n, utf8);
  } else if (IsTextLike(n->type)) {
    xmlNodeSetContentLen(n, X(utf8), static_cast<int>(utf8.size()));
  } else {
    throw EXmlError("This node has no value: " + Name());
  }
}

std::string Node::Text() const {
  if (anchor_ == nullptr) return std::string();
  xmlNodePtr n = anchor_->node;
  if (IsTextLike(n->type)) return Out(n->content);
  std::string text;
  ForEachDescendant(n, [&text](xmlNodePtr c) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
      text += C(c->content);
  });
  return codepage::FromUtf8(text);
}

void Node::SetText(std::string_view value) const {
  if (anchor_ == nullptr) throw EXmlError("Cannot set the text of no node");
  xmlNodePtr n = anchor_->node;
  if (n->type == XML_ELEMENT_NODE) {
    ReplaceChildrenByText(*anchor_->state, n, InText(value));
  } else if (n->type == XML_ATTRIBUTE_NODE || IsTextLike(n->type)) {
    SetValue(value);
  } else {
    throw EXmlError("Cannot set the text of this node: " + Name());
  }
}

std::string Node::Xml() const {
  if (anchor_ == nullptr) return std::string();
  xmlNodePtr n = anchor_->node;
  if (n->type == XML_DOCUMENT_NODE)
    return codepage::FromUtf8(SaveDocumentUtf8(reinterpret_cast<xmlDocPtr>(n)));
  std::string utf8 = SaveUtf8(n);
  if (n->type == XML_ATTRIBUTE_NODE && !utf8.empty() && utf8[0] == ' ') utf8.erase(0, 1);
  return codepage::FromUtf8(utf8);
}

Document Node::OwnerDocument() const {
  if (anchor_ == nullptr) return Document();
  return Document(anchor_->state);
}

Node Node::Parent() const {
  if (anchor_ == nullptr) return Node();
  return Node(Acquire(anchor_->state, anchor_->node->parent));
}

size_t Node::AttributeCount() const {
  if (anchor_ == nullptr || anchor_->node->type != XML_ELEMENT_NODE) return 0;
  size_t count = 0;
  for (xmlAttrPtr a = anchor_->node->properties; a != nullptr; a = a->next) ++count;
  return count;
}

Node Node::Attribute(size_t index) const {
  if (anchor_ == nullptr || anchor_->node->type != XML_ELEMENT_NODE) return Node();
  xmlAttrPtr a = anchor_->node->properties;
  for (; a != nullptr && index > 0; a = a->next) --index;
  return Node(Acquire(anchor_->state, reinterpret_cast<xmlNodePtr>(a)));
}

namespace {
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& utf8_name) {
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next)
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == utf8_name) return a;
  return nullptr;
}
}  // namespace

Node Node::Attribute(std::string_view name) const {
  if (anchor_ == nullptr || anchor_->node->type != XML_ELEMENT_NODE) return Node();
  xmlAttrPtr a = FindAttribute(anchor_->node, codepage::ToUtf8(name));
  return Node(Acquire(anchor_->state, reinterpret_cast<xmlNodePtr>(a)));
}

void Node::SetAttribute(std::string_view name, std::string_view value) const {
  if (anchor_ == nullptr || anchor_->node->type != XML_ELEMENT_NODE)
    throw EXmlError("Attributes can only be set on an element");
  std::string utf8_name = ValidName(name, "attribute");
  xmlNodePtr element = anchor_->node;
  xmlAttrPtr attribute = FindAttribute(element, utf8_name);
  if (attribute == nullptr) {
    attribute = xmlNewDocProp(element->doc, X(utf8_name), nullptr);
    if (attribute == nullptr) throw EXmlError("Cannot create the attribute " + std::string(name));
    attribute->parent = element;
    if (element->properties == nullptr) {
      element->properties = attribute;
    } else {
      xmlAttrPtr last = element->properties;
      while (last->next != nullptr) last = last->next;
      last->next = attribute;
      attribute->prev = last;
    }
  }
  ReplaceChildrenByText(*anchor_->state, reinterpret_cast<xmlNodePtr>(attribute),
                        InText(value));
}

Node Node::SetAttributeNode(const Node& attribute) const {
  if (anchor_ == nullptr || anchor_->node->type != XML_ELEMENT_NODE)
    throw EXmlError("Attributes can only be added to an element");
  if (attribute.anchor_ == nullptr || attribute.anchor_->node->type != XML_ATTRIBUTE_NODE)
    throw EXmlError("Only an attribute can be added as an attribute");
  xmlNodePtr element = anchor_->node;
  auto* attr = reinterpret_cast<xmlAttrPtr>(attribute.anchor_->node);
  if (attr->parent == element) return Node();
  if (attr->parent != nullptr) throw EXmlError("The attribute belongs to another element");

  std::shared_ptr<DocState> from = attribute.anchor_->state;  // kept until the end
  from->detached.erase(reinterpret_cast<xmlNodePtr>(attr));
  if (attr->doc != element->doc &&
      xmlDOMWrapAdoptNode(nullptr, attr->doc, reinterpret_cast<xmlNodePtr>(attr), element->doc,
                          element, 0) != 0) {
    from->detached.insert(reinterpret_cast<xmlNodePtr>(attr));
    throw EXmlError("The attribute cannot be moved into this document");
  }

  xmlAttrPtr old = FindAttribute(element, QualifiedName(reinterpret_cast<xmlNodePtr>(attr)));
  attr->parent = element;
  if (old != nullptr) {
    attr->prev = old->prev;
    attr->next = old->next;
    if (old->prev != nullptr) old->prev->next = attr; else element->properties = attr;
    if (old->next != nullptr) old->next->prev = attr;
    old->parent = nullptr;
    old->prev = old->next = nullptr;
  } else {
    attr->prev = attr->next = nullptr;
    if (element->properties == nullptr) {
      element->properties = attr;
    } else {
      xmlAttrPtr last = element->properties;
      while (last->next != nullptr) last = last->next;
      last->next = attr;
      attr->prev = last;
    }
  }
  if (from != anchor_->state) MoveHandles(reinterpret_cast<xmlNodePtr>(attr), anchor_->state);
  if (old == nullptr) return Node();
  anchor_->state->detached.insert(reinterpret_cast<xmlNodePtr>(old));
  return Node(Acquire(anchor_->state, reinterpret_cast<xmlNodePtr>(old)));
}

size_t Node::ChildCount() const {
  if (anchor_ == nullptr || !HasTreeChildren(anchor_->node)) return 0;
  size_t count = 0;
  for (xmlNodePtr c = anchor_->node->children; c != nullptr; c = c->next) ++count;
  return count;
}

Node Node::Child(size_t index) const {
  if (anchor_ == nullptr || !HasTreeChildren(anchor_->node)) return Node();
  xmlNodePtr c = anchor_->node->children;
  for (; c != nullptr && index > 0; c = c->next) --index;
  return Node(Acquire(anchor_->state, c));
}

std::vector<Node> Node::ChildNodes() const {
  std::vector<Node> nodes;
  if (anchor_ == nullptr || !HasTreeChildren(anchor_->node)) return nodes;
  for (xmlNodePtr c = anchor_->node->children; c != nullptr; c = c->next)
    nodes.push_back(Node(Acquire(anchor_->state, c)));
  return nodes;
}

bool Node::HasChildNodes() const {
  return anchor_ != nullptr && HasTreeChildren(anchor_->node) && anchor_->node->children != nullptr;
}

Node Node::FirstChild() const {
  if (anchor_ == nullptr || !HasTreeChildren(anchor_->node)) return Node();
  return Node(Acquire(anchor_->state, anchor_->node->children));
}

Node Node::LastChild() const {
  if (anchor_ == nullptr || !HasTreeChildren(anchor_->node)) return Node();
  return Node(Acquire(anchor_->state, anchor_->node->last));
}

Node Node::NextSibling() const {
  if (anchor_ == nullptr || anchor_->node->type == XML_DOCUMENT_NODE) return Node();
  return Node(Acquire(anchor_->state, anchor_->node->next));
}

Node Node::PreviousSibling() const {
  if (anchor_ == nullptr || anchor_->node->type == XML_DOCUMENT_NODE) return Node();
  return Node(Acquire(anchor_->state, anchor_->node->prev));
}

Node Node::AppendChild(const Node& child) const {
  if (anchor_ == nullptr || child.anchor_ == nullptr) throw EXmlError("Cannot append: no node");
  xmlNodePtr parent = anchor_->node;
  xmlNodePtr node = child.anchor_->node;
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE)
    throw EXmlError("This node cannot have children: " + Name());
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      if (parent->type == XML_DOCUMENT_NODE) throw EXmlError("A document cannot hold text");
      break;
    default:
      throw EXmlError("This node cannot be appended: " + child.Name());
  }
  for (xmlNodePtr p = parent; p != nullptr; p = p->parent)
    if (p == node) throw EXmlError("A node cannot be appended to itself or to a descendant");
  if (parent->type == XML_DOCUMENT_NODE && node->type == XML_ELEMENT_NODE) {
    xmlNodePtr root = xmlDocGetRootElement(parent->doc);
    if (root != nullptr && root != node) throw EXmlError("A document can have one root element only");
  }

  std::shared_ptr<DocState> from = child.anchor_->state;  // kept until the end
  if (node->parent != nullptr)
    xmlUnlinkNode(node);
  else
    from->detached.erase(node);
  // Adopting takes the subtree over into the other document, with the
  // namespace declarations it needs there; within a document the namespaces
  // are reconciled at the new place.
  bool other_document = node->doc != parent->doc;
  if (other_document && xmlDOMWrapAdoptNode(nullptr, node->doc, node, parent->doc, parent, 0) != 0) {
    from->detached.insert(node);  // stays with its document, out of the tree
    throw EXmlError("The node cannot be moved into this document");
  }
  LinkLast(parent, node);
  if (!other_document && node->type == XML_ELEMENT_NODE)
    xmlDOMWrapReconcileNamespaces(nullptr, node, 0);
  if (other_document || from != anchor_->state) MoveHandles(node, anchor_->state);
  return child;
}

Node Node::RemoveChild(const Node& child) const {
  if (anchor_ == nullptr || child.anchor_ == nullptr || child.anchor_->node->parent != anchor_->node ||
      child.anchor_->node->type == XML_ATTRIBUTE_NODE)
    throw EXmlError("The node is not a child of this node");
  xmlNodePtr node = child.anchor_->node;
  xmlUnlinkNode(node);
  anchor_->state->detached.insert(node);
  return child;
}

Node Node::SelectSingleNode(std::string_view xpath) const {
  if (anchor_ == nullptr) return Node();
  std::vector<xmlNodePtr> found = Evaluate(anchor_->node, xpath, true);
  return found.empty() ? Node() : Node(Acquire(anchor_->state, found.front()));
}

std::vector<Node> Node::SelectNodes(std::string_view xpath) const {
  std::vector<Node> nodes;
  if (anchor_ == nullptr) return nodes;
  for (xmlNodePtr n : Evaluate(anchor_->node, xpath, false))
    nodes.push_back(Node(Acquire(anchor_->state, n)));
  return nodes;
}

// ---------------------------------------------------------------------------
// Document

Document Document::Create() { return Document(NewDocument()); }

Document Document::Parse(std::string_view text) {
  EnsureInitialised();
  std::string utf8 = codepage::ToUtf8(text);
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return Create();
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return Create();
  xmlDocPtr doc = xmlCtxtReadMemory(parser, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                    "UTF-8", kParseOptions);
  bool well_formed = doc != nullptr && parser->wellFormed != 0;
  xmlFreeParserCtxt(parser);
  if (!well_formed) {
    if (doc != nullptr) xmlFreeDoc(doc);
    return Create();
  }
  Expander expander(doc, utf8.size() + kMaxEntityExpansion);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || !expander.Element(root)) {
    xmlFreeDoc(doc);
    return Create();
  }
  SetEncodingUtf8(doc);
  return Document(std::make_shared<DocState>(doc));
}

Node Document::DocumentElement() const {
  if (state_ == nullptr) return Node();
  return Node(Acquire(state_, xmlDocGetRootElement(state_->doc)));
}

Node Document::AsNode() const {
  if (state_ == nullptr) return Node();
  return Node(Acquire(state_, reinterpret_cast<xmlNodePtr>(state_->doc)));
}

Node Document::CreateElement(std::string_view name) const {
  if (state_ == nullptr) throw EXmlError("Cannot create an element: no document");
  std::string utf8 = ValidName(name, "element");
  xmlNodePtr element = xmlNewDocNode(state_->doc, nullptr, X(utf8), nullptr);
  if (element == nullptr) throw EXmlError("Cannot create the element " + std::string(name));
  state_->detached.insert(element);
  return Node(Acquire(state_, element));
}

Node Document::CreateAttribute(std::string_view name) const {
  if (state_ == nullptr) throw EXmlError("Cannot create an attribute: no document");
  std::string utf8 = ValidName(name, "attribute");
  xmlAttrPtr attribute = xmlNewDocProp(state_->doc, X(utf8), nullptr);
  if (attribute == nullptr) throw EXmlError("Cannot create the attribute " + std::string(name));
  auto* node = reinterpret_cast<xmlNodePtr>(attribute);
  state_->detached.insert(node);
  return Node(Acquire(state_, node));
}

std::string Document::Xml() const {
  if (state_ == nullptr) return std::string();
  return codepage::FromUtf8(SaveDocumentUtf8(state_->doc));
}

}  // namespace shift::xml
