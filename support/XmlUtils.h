// XML document helpers over the DOM of platform/Xml.h, and the escape of the
// request separator inside values of separator-joined lists.
//
// Every text parsed with ParseXMLDocument gets an XML declaration with the
// encoding "GB2312" and an internal document type declaration that declares
// the entity "stdd" (see NormalizeXMLHeader). A value list built by plain
// string formatting may therefore carry "&stdd;" in place of a separator and
// still parse; after parsing the reference reads as the six characters
// "&stdd;", which DecodeSeparator turns back into the separator.
//
// All texts are byte strings in the system code page. None of the functions
// keeps state. Malformed or empty XML never raises: the document simply has
// no root element; only the parse of a request (ParseRequestXML) refuses a
// text it cannot read. DOM failures (EXmlError) pass through unchanged.
#ifndef SHIFT_SUPPORT_XMLUTILS_H_
#define SHIFT_SUPPORT_XMLUTILS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Xml.h"

namespace shift {

// "<?xml version="1.0" encoding="GB2312"?>"
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";
// "<!DOCTYPE SC[<!ENTITY stdd "&amp;stdd;">]>"
inline constexpr std::string_view kEntityDeclaration = "<!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";
// " encoding="GB2312"", with its leading blank.
inline constexpr std::string_view kEncodingAttribute = " encoding=\"GB2312\"";
// The escape of a separator inside a list value.
inline constexpr std::string_view kStandardSeparator = "&stdd;";

// A new, empty document.
xml::Document CreateXMLDocument();
// A new document holding `text` parsed as it is (no header added). Empty or
// malformed text gives a document without a root element.
xml::Document LoadXMLDocument(std::string_view text);
// `text` with the XML declaration, its encoding and the entity declaration
// added where missing. Only the first 100 bytes decide what is missing:
//   Head = those bytes, ASCII letters in lower case, every CR LF pair
//          removed, trimmed of characters with codes up to 32;
//   a declaration is present when Head begins with "<?xml", a document type
//   when Head contains "<!doctype", an encoding when Head contains
//   "encoding=".
// With a declaration, the entity declaration goes right behind its first "?>"
// (unless a document type is present) and then, unless an encoding is
// present, " encoding="GB2312"" right before that "?>". Without one, the
// declaration (and, unless a document type is present, the entity
// declaration) is put in front. Nothing else changes; an existing encoding is
// never replaced. A declaration without any "?>" leaves the text unchanged
// (it does not parse either way).
std::string NormalizeXMLHeader(std::string_view text);
// LoadXMLDocument(NormalizeXMLHeader(text)).
xml::Document ParseXMLDocument(std::string_view text);

// With an attribute limit, the sum over a request's elements of their
// attribute count squared (the parser's work checking attributes against
// each other) is at most this.
inline constexpr size_t kMaxAttributePairs = 100000000;

// What the parse of one request may build. 0 or less: no limit.
struct TRequestLimits {
  int64_t MaxBytes = 0;       // the request text's size
  int32_t MaxElements = 0;    // elements in the whole document
  int32_t MaxAttributes = 0;  // attributes on one element
  int32_t MaxSections = 0;    // distinct names among the root's child elements
  int32_t MaxNames = 0;       // distinct element, attribute and PI target names
  // Refuse a document type that declares attribute lists or external
  // entities (see xml::ParseLimits); RequestLimits() sets it.
  bool RefuseUnappliedDeclarations = false;
};
// The limits of the gateway configuration ([Options] MaxRequestBytes,
// MaxElements, MaxAttributes, MaxSections, MaxNames of GatewayConfig).
TRequestLimits RequestLimits();
// The request document of `text`, parsed as ParseXMLDocument parses it. An
// empty text, or one of blanks only (space, tab, CR, LF), gives a document
// without root (no sections). Raises shift::Exception (code 0) with a
// one-line message "The request cannot be read: <why>" when the text is
// larger than MaxBytes (checked before anything else is done with it), when
// it does not parse as a well-formed document with a root element (<why> is
// then "line <n>: " and libxml2's first error, or what the loading refused:
// see xml::Document::Parse with limits), or when it builds more than the
// limits allow. Elements and attributes are counted before libxml2 reads
// the text (and again on the tree), the sections on the tree.
xml::Document ParseRequestXML(std::string_view text, const TRequestLimits& limits);

// Appends to `out` the element `name` with the text `value` as its only
// content, written without a DOM, and returns true, when the text is then
// exactly what the DOM writes (an element made with that name, its text set
// to `value`, serialised: "&", "<", ">" escaped, CR as "&#13;", control
// characters as "?", "<name/>" for an empty value) and what parsing and
// serialising that element again gives. That is decided cheaply and
// conservatively: the name must be ASCII letters, digits, "_", "-" and "."
// beginning with a letter or "_" (and not with "xml" in any case), the value
// must be stable text of the code page (codepage::IsStableText) and not only
// blanks, tabs and line breaks (which a parse drops). Otherwise returns
// false and leaves `out` unchanged: write the element through the DOM.
bool AppendTextElement(std::string& out, std::string_view name, std::string_view value);

// The first node that the XPath expression `path` selects below `node`; when
// there is none and `create` is true, a new element named `path` (which must
// then be a plain element name) appended to `node` as its last child;
// otherwise no node. Creating below no node raises EXmlError.
xml::Node FindChildNode(const xml::Node& node, std::string_view path, bool create);
// The text content of the node (all character data below it); "" for no node.
std::string GetNodeText(const xml::Node& node);
// The text content of the first node that `path` selects, or "".
std::string GetChildText(const xml::Node& node, std::string_view path);
// Finds or creates (see FindChildNode) the child `path`, replaces its
// content by the text `value` and returns it.
xml::Node SetChildText(const xml::Node& node, std::string_view path, std::string_view value);
// The value of the attribute `name` (exact, case-sensitive name), or "" when
// the node has no such attribute.
std::string GetAttributeText(const xml::Node& node, std::string_view name);

// `value` with every `separator` replaced by "&stdd;" (left to right, letter
// case counts, never from the second byte of a double-byte character); an
// empty separator leaves it unchanged. Raises shift::Exception (code 0) with
// "来源字串中已经有标准分隔符[&stdd;]，将会造成数据异常！" when `value` already
// contains "&stdd;".
std::string EncodeSeparator(std::string_view value, std::string_view separator);
// `value` with every "&stdd;" replaced by `separator` (removed when the
// separator is empty). Raises shift::Exception (code 0) with
// "来源字串中已经有标准分隔符[<separator>]，将会造成数据异常！" when the
// separator is not empty and `value` contains it.
std::string DecodeSeparator(std::string_view value, std::string_view separator);

}  // namespace shift

#endif  // SHIFT_SUPPORT_XMLUTILS_H_
