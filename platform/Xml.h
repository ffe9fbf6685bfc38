// The XML DOM of the library: documents and nodes over libxml2.
//
// Handles. `xml::Document` and `xml::Node` are small reference-counted
// handles. A node handle keeps the document that currently holds its node
// alive (also after the node was moved into another document); a document
// lives while any handle to it or to one of its nodes lives. Nodes that were
// created and never inserted, or removed from the tree, stay valid until
// their document goes away. A default-constructed handle is "no node" (or "no
// document"): every accessor answers an empty value (empty text, 0, no node)
// instead of crashing, so that lookups can be chained; the operations that
// change a tree raise EXmlError on a null handle.
//
// Texts. Every text that goes in (names, values, XPath expressions, XML text)
// is a byte string in the system code page, and every text that comes out is
// converted back to it; a character the code page cannot hold comes out as
// "?". The encoding named in a document's own XML declaration is never used to
// decode it: the text is already decoded.
//
// Failures. A failing DOM call (an invalid element or attribute name, an
// invalid XPath expression, an insertion the tree does not allow) raises
// EXmlError (code 0). Parsing never raises: empty or malformed text gives a
// document without a root element (and, on request, the reason in one line).
//
// Loading. `Document::Parse` drops the text nodes that hold only white space
// (blank, tab, CR, LF); line breaks inside other text survive. Entity
// references are expanded while loading: a loaded tree holds their
// replacement text as ordinary text (the internal entity "stdd" whose value
// is "&amp;stdd;" reads as the six characters "&stdd;"), so the serialised
// XML of any node parses again without the document type declaration. A
// reference to an entity that the document does not declare makes it not
// well-formed.
//
// Safety. Parsing is safe for untrusted text:
//   - the parser never reads a file or the network because a document asked
//     for it: external general entities expand to nothing, the external DTD
//     subset is never loaded, XInclude is never processed, and an external
//     entity loader that refuses every request is installed for the process
//     as a second guard;
//   - entity expansion is bounded: the text that expanding entity references
//     adds to a document may be at most as long as the document's text plus
//     kMaxEntityExpansion bytes; a document that needs more is treated as not
//     well-formed. Recursive entities are rejected by the parser;
//   - libxml2's default safety limits stay on: a single text node or
//     attribute value may hold at most 10,000,000 bytes, names at most 50,000,
//     and elements nest at most 256 deep; beyond them a document is not
//     well-formed.
//
// Serialising. `Node::Xml` of an element writes the element and its subtree
// without an XML declaration and without indentation or added line breaks:
// "&", "<" and ">" in text are written as "&amp;", "&lt;", "&gt;" (CR as
// "&#13;"); attribute values stand in double quotes with "&", "<", ">", '"',
// tab, LF and CR written as "&amp;", "&lt;", "&gt;", "&quot;", "&#9;",
// "&#10;", "&#13;"; an element without children is written "<a/>". So a value
// written into a text or an attribute reads back unchanged.
// `Document::Xml` of a document that holds no node is empty text; otherwise it
// is, each part followed by one line feed ("\n"):
//   <?xml version="1.0" encoding="GB2312"?>       (the declaration)
//   <!DOCTYPE SC [                                  (a document type
//   <!ENTITY stdd "&amp;stdd;">                      declaration, when the
//   ]>                                               document has one)
//   <Service>...</Service>                          (the root element)
// Comments and processing instructions at the top level are written in
// their place, each on its own line. The declaration's version is the
// document's (1.0 unless parsed otherwise); its encoding label is "GB2312"
// when the system code page is a Chinese double-byte code page (GBK, CP936,
// GB2312, GB18030), else the name of the system code page. A document type
// declaration is written as "<!DOCTYPE name" + its external identifiers + its
// internal subset in libxml2's form (" [", a line feed, one declaration per
// line, "]") + ">".
//
// Limits. A parse with ParseLimits refuses a text that would build more
// elements, an element with more attributes, or a root with more distinct
// child element names than they allow. libxml2 checks the attributes of one
// element for duplicates in time quadratic in their number, and its table of
// names stops growing at a few thousand entries, so the limits are checked
// before libxml2 sees the text, by one linear scan of it: every start tag,
// its attributes and (below the root) its name are counted (comments, CDATA
// sections, processing instructions and quoted values are skipped), and the
// internal subset of a document type declaration counts as an upper bound
// of the attributes it can give one element (every "=" and character
// reference in its entity values, every default in its attribute list
// declarations). The names are those of the UTF-8 text: names that the
// system code page cannot tell apart still count apart. The loaded tree,
// where entity expansion may have added elements, is checked again for the
// elements and attributes.
//
// Cost. Parsing and serialising are linear in the size of the text.
// `Node::Child(index)` walks the child list (linear in `index`); iterate with
// `FirstChild`/`NextSibling` or `ChildNodes` instead.
//
// Threads. A document and its nodes are used by one thread at a time; handles
// of different documents may be used on different threads. Each thread
// parses with a libxml2 parser context of its own, kept from one parse to
// the next (and made afresh once it has grown).
//
// The library's entity declaration. A text whose XML declaration is
// followed by exactly "<!DOCTYPE SC[<!ENTITY stdd "&amp;stdd;">]>" (what
// support/XmlUtils adds) and that refers to no entity but the predefined
// ones is parsed without it; its document type declaration is made on the
// document when the top level is first looked at (the document node, the
// root's parent or siblings, an XPath expression, the serialised
// document). Nothing a caller sees differs from a parse of the whole text.
#ifndef SHIFT_PLATFORM_XML_H_
#define SHIFT_PLATFORM_XML_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shift::xml {

namespace detail {
struct DocState;
struct Anchor;
}  // namespace detail

// The additional bytes, beyond the length of the document's own text, that
// entity expansion may add to one document (see Safety above).
inline constexpr size_t kMaxEntityExpansion = 1 << 20;

enum class NodeType {
  None,          // no node
  Element,
  Attribute,
  Text,
  CData,
  Comment,
  ProcessingInstruction,
  Document,
  DocumentType,
  Other,
};

class Document;

// What the parse of one untrusted text may build; 0: no limit.
struct ParseLimits {
  size_t MaxElements = 0;        // elements in the whole document
  size_t MaxAttributes = 0;      // attributes on one element
  size_t MaxRootChildNames = 0;  // distinct names among the root's child elements
  // Distinct names in the whole document, at every depth: element names,
  // attribute names and processing-instruction targets together (libxml2
  // keeps each in a dictionary whose cost grows faster than their number).
  size_t MaxNames = 0;
  // The parser checks the attributes of an element against each other: its
  // work is the sum over the elements of their attribute count squared,
  // which may be at most this.
  size_t MaxAttributePairs = 0;
  // Refuse what the library would not apply as declared: attribute lists
  // of a document type (their defaults are never given to elements) and
  // external entities (never loaded, so a reference to one would vanish
  // from the text).
  bool RefuseUnappliedDeclarations = false;
};

class Node {
 public:
  Node() noexcept = default;  // no node
  Node(const Node& other) noexcept;
  Node(Node&& other) noexcept;
  Node& operator=(const Node& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  ~Node();

  explicit operator bool() const noexcept { return anchor_ != nullptr; }
  bool IsNull() const noexcept { return anchor_ == nullptr; }
  // True when both handles name the same node (two null handles are equal).
  friend bool operator==(const Node& a, const Node& b) noexcept;

  // The kind of node; NodeType::None for no node.
  NodeType Type() const noexcept;
  // The qualified name of an element or attribute ("p:name" when it has a
  // prefix), the target of a processing instruction, the name of a document
  // type; "#text", "#cdata-section", "#comment", "#document" for those
  // nodes; "" for no node.
  std::string Name() const;
  // True when the node is an element or attribute that belongs to a
  // namespace (by its prefix or by a default namespace in scope), as an
  // XPath name test without a prefix does not match it.
  bool InNamespace() const noexcept;
  // The value of an attribute, or the content of a text, CDATA, comment or
  // processing-instruction node; "" for elements, documents and no node.
  std::string Value() const;
  // Sets the value of an attribute (replacing its content by one text) or
  // the content of a text, CDATA, comment or processing-instruction node.
  // Raises EXmlError for other nodes and for no node.
  void SetValue(std::string_view value) const;

  // The character data of the node and all its descendants (text and CDATA,
  // in document order); the value for attribute, text, CDATA, comment and
  // processing-instruction nodes; "" for no node.
  std::string Text() const;
  // Whether Text() gives every character of the node's text: false when one
  // of them (given by a character reference, say) is no character of the
  // system code page and Text() has a "?" in its place.
  bool TextRepresentable() const;
  // Replaces all children of an element by one text node holding `value`
  // (by none when `value` is empty); sets the value of the other nodes that
  // have one. Raises EXmlError for a document node and for no node.
  void SetText(std::string_view value) const;

  // The serialised XML of the node and its subtree (see Serialising); for a
  // document node the serialised document; for an attribute `name="value"`;
  // "" for no node.
  std::string Xml() const;

  // The document that holds the node, or no document for no node.
  Document OwnerDocument() const;
  // The parent node (the element of an attribute), or no node.
  Node Parent() const;

  // Attributes of an element in document order: their number (0 for other
  // nodes), the one at a 0-based index (no node outside the range), the one
  // with exactly the given qualified name (letter case counts; no node when
  // absent).
  size_t AttributeCount() const;
  Node Attribute(size_t index) const;
  Node Attribute(std::string_view name) const;
  // Creates or replaces the attribute `name` with the text `value`. Raises
  // EXmlError when the node is no element or `name` is no valid XML name.
  void SetAttribute(std::string_view name, std::string_view value) const;
  // Adds an attribute node (made by Document::CreateAttribute, or removed
  // from its element) to this element; an attribute of the same name is
  // replaced in its place and returned, else no node is returned. An
  // attribute of another document is moved into this one. Raises EXmlError
  // when this node is no element, `attribute` is no attribute or belongs to
  // another element.
  Node SetAttributeNode(const Node& attribute) const;

  // Child nodes in document order (attributes are not children).
  size_t ChildCount() const;
  Node Child(size_t index) const;  // no node outside the range
  std::vector<Node> ChildNodes() const;
  bool HasChildNodes() const;
  Node FirstChild() const;
  Node LastChild() const;
  Node NextSibling() const;
  Node PreviousSibling() const;

  // Appends `child` as the last child of this node and returns it. A child
  // that has a parent is moved (from the same or from another document); a
  // child of another document then belongs to this node's document. Raises
  // EXmlError for no node, for an attribute, document or document-type child,
  // for a child that is this node or one of its ancestors, for a child
  // that cannot have this kind of parent, and for a second element under a
  // document.
  Node AppendChild(const Node& child) const;
  // Removes `child` from this node and returns it; it stays valid and can be
  // inserted again. Raises EXmlError when `child` is not a child of this node.
  Node RemoveChild(const Node& child) const;

  // The first node, or all nodes in document order, that the XPath 1.0
  // expression selects with this node as context node (relative paths such
  // as "DataSet/@Field" are relative to it). No node / an empty list when
  // nothing matches or for no node. Raises EXmlError when the expression is
  // not valid XPath or does not give a node set.
  Node SelectSingleNode(std::string_view xpath) const;
  std::vector<Node> SelectNodes(std::string_view xpath) const;

 private:
  friend class Document;
  friend struct detail::DocState;
  explicit Node(detail::Anchor* anchor) noexcept : anchor_(anchor) {}
  detail::Anchor* anchor_ = nullptr;
};

class Document {
 public:
  Document() noexcept = default;  // no document

  // A new document without any node.
  static Document Create();
  // A new document holding `text` parsed (see Loading and Safety). Never
  // raises for the text: empty, malformed or unsafe text gives a document
  // without a root element.
  static Document Parse(std::string_view text);
  // Parse within `limits` (see Limits), saying why a text gives no root
  // element: `reason` := one line (system code page), empty when the
  // document has a root element. For a text libxml2 does not read, it is
  // "line <n>: " and the first line of libxml2's first error message (e.g.
  // "line 1: Char 0x0 out of allowed range"); otherwise it names what the
  // loading refused (an entity it does not declare, expansion over the
  // bound, a limit the text exceeds). Never raises for the text.
  static Document Parse(std::string_view text, const ParseLimits& limits, std::string& reason);

  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool IsNull() const noexcept { return state_ == nullptr; }
  friend bool operator==(const Document& a, const Document& b) noexcept {
    return a.state_ == b.state_;
  }

  // A new document whose root element is a copy of the element `element`
  // with its attributes and its subtree; no document for no node or a node
  // that is no element. The copy is the tree that parsing element.Xml()
  // gives, as long as no namespace declaration is involved (a prefix
  // declared above the element is declared on the copy's root, where the
  // serialised text leaves it undeclared).
  static Document CopyOf(const Node& element);

  // The root element, or no node (also for no document).
  Node DocumentElement() const;
  // The document node itself (parent of the root element); no node for no
  // document.
  Node AsNode() const;
  // A new element or attribute of that name, not yet in the tree. Raises
  // EXmlError when `name` is no valid XML name or for no document.
  Node CreateElement(std::string_view name) const;
  Node CreateAttribute(std::string_view name) const;
  // The serialised document (see Serialising); "" for no document.
  std::string Xml() const;

 private:
  friend class Node;
  // Both Parse: `reason` is null for the plain one.
  static Document Load(std::string_view text, const ParseLimits& limits, std::string* reason);
  explicit Document(std::shared_ptr<detail::DocState> state) noexcept
      : state_(std::move(state)) {}
  std::shared_ptr<detail::DocState> state_;
};

}  // namespace shift::xml

#endif  // SHIFT_PLATFORM_XML_H_
