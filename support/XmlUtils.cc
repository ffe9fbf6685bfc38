/*
 * Turns byte texts into XML documents, reads and writes element texts in them, and escapes
 * separators inside list values. A request text passes its size, blank and code page checks first,
 * then gets the header that the entity reference "&stdd;" relies on, and is parsed under limits; a
 * failure on this path ends in an exception. The ordinary parse uses the same header step but
 * leaves it to the caller to notice a document without a root. The element helpers build on one
 * lookup that can create what it does not find, while one writer skips the DOM for simple
 * elements.
 */
#include "support/XmlUtils.h"

#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/XmlEscape.h"
#include "support/GatewayConfigU.h"

namespace shift {
namespace {

constexpr size_t kHeadBytes = 100;

// The start of a text as the header rules look at it.
std::string Head(std::string_view text) {
  // The cut comes before line breaks are dropped and blanks trimmed, so those bytes use up the
  // 100: a text that opens with 100 blanks has an empty head and counts as having no declaration.
  std::string_view bytes = text.substr(0, kHeadBytes);
  std::string head;
  head.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Only whole pairs vanish, so "encod", CR LF, "ing=" still reads as "encoding=". A lone CR or
    // LF stays inside the head.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      ++i;
      continue;
    }
    head += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  size_t begin = 0, end = head.size();
  while (begin < end && static_cast<unsigned char>(head[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(head[end - 1]) <= 32) --end;
  return head.substr(begin, end - begin);
}

[[noreturn]] void RaiseSeparatorError(std::string_view separator) {
  static constexpr std::string_view kMessage =
      "来源字串中已经有标准分隔符[%s]，将会造成数据异常！";
  std::string message = codepage::Local(kMessage);
  // The separator is spliced in as plain text, not passed to a formatter, so a "%" in it has no
  // effect.
  size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, separator);
  throw Exception(std::move(message), 0);
}

// `text` with every `from` (found as codepage::Find finds it) replaced by `to`.
std::string ReplaceEvery(std::string_view text, std::string_view from, std::string_view to) {
  // Needs a non-empty `from`, since `pos` advances by its size; both callers ensure that. Inserted
  // text is not searched again: "a||b" with "|" gives "a&stdd;&stdd;b".
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = codepage::Find(text, from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

[[noreturn]] void RaiseUnreadableRequest(const std::string& why) {
  throw Exception("The request cannot be read: " + why, 0);
}

// Casting a negative limit directly would give a huge count; it becomes 0 instead, like an unset
// limit.
size_t LimitOf(int32_t limit) { return limit > 0 ? static_cast<size_t>(limit) : 0; }

}  // namespace

// Nothing is cached: the configuration is read on each call, so GatewayConfig must be set by then.
TRequestLimits RequestLimits() {
  TRequestLimits limits;
  limits.MaxBytes = GatewayConfig->MaxRequestBytes;
  limits.MaxElements = GatewayConfig->MaxElements;
  limits.MaxAttributes = GatewayConfig->MaxAttributes;
  limits.MaxSections = GatewayConfig->MaxSections;
  limits.MaxNames = GatewayConfig->MaxNames;
  limits.RefuseUnappliedDeclarations = true;
  return limits;
}

xml::Document ParseRequestXML(std::string_view text, const TRequestLimits& limits) {
  if (limits.MaxBytes > 0 && text.size() > static_cast<uint64_t>(limits.MaxBytes))
    RaiseUnreadableRequest("the text has " + std::to_string(text.size()) +
                           " bytes, more than the limit of " + std::to_string(limits.MaxBytes));
  // Blank text has to leave here, because further down a document without a root is an error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return CreateXMLDocument();
  // A byte that is no character of the code page would be read as "?", and
  // may take the quote or bracket after it along: the text is refused, not
  // guessed at.
  if (size_t bad = 0; !codepage::IsValidText(text, &bad)) {
    // The byte is shown as two hex digits, high half first: 0x81 gives "8" then "1". The offset
    // counts from 0 in the caller's text, before a header is added.
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char b = static_cast<unsigned char>(text[bad]);
    RaiseUnreadableRequest(std::string("the byte 0x") + kHex[b >> 4] + kHex[b & 15] + " at offset " +
                           std::to_string(bad) + " is no character of the code page " +
                           codepage::SystemCodePage());
  }

  xml::ParseLimits parse_limits;
  parse_limits.MaxElements = LimitOf(limits.MaxElements);
  parse_limits.MaxAttributes = LimitOf(limits.MaxAttributes);
  parse_limits.MaxRootChildNames = LimitOf(limits.MaxSections);
  parse_limits.MaxNames = LimitOf(limits.MaxNames);
  // About a third of a second of the parser's attribute checks.
  if (parse_limits.MaxAttributes > 0) parse_limits.MaxAttributePairs = kMaxAttributePairs;
  parse_limits.RefuseUnappliedDeclarations = limits.RefuseUnappliedDeclarations;
  std::string why;
  // The header is added after the size check, so its bytes do not count towards MaxBytes.
  xml::Document doc = xml::Document::Parse(NormalizeXMLHeader(text), parse_limits, why);
  xml::Node root = doc.DocumentElement();
  if (!root) RaiseUnreadableRequest(why.empty() ? "the text is not a well-formed document" : why);

  // The scan before parsing counted the names as UTF-8; the sections are
  // told apart by their names in the system code page.
  if (const size_t max_sections = LimitOf(limits.MaxSections); max_sections > 0) {
    // Repeated names count once: with a limit of 2, children a, b, a pass, while a, b, c raise at
    // c.
    std::unordered_set<std::string> names;
    for (xml::Node child = root.FirstChild(); child; child = child.NextSibling()) {
      if (child.Type() != xml::NodeType::Element) continue;
      names.insert(child.Name());
      if (names.size() > max_sections)
        RaiseUnreadableRequest("the request has more than " + std::to_string(max_sections) +
                               " distinct section names");
    }
  }
  return doc;
}

xml::Document CreateXMLDocument() { return xml::Document::Create(); }

xml::Document LoadXMLDocument(std::string_view text) { return xml::Document::Parse(text); }

std::string NormalizeXMLHeader(std::string_view text) {
  std::string head = Head(text);
  bool has_declaration = head.compare(0, 5, "<?xml") == 0;
  bool has_doctype = head.find("<!doctype") != std::string::npos;
  bool has_encoding = head.find("encoding=") != std::string::npos;
  std::string result;
  if (has_declaration) {
    result.assign(text);
    size_t end = result.find("?>");
    if (end == std::string::npos) return result;
    // The later position is filled first so that `end` stays valid. In <?xml version="1.0"?><a/>
    // `end` is 19: the entity declaration goes in at 21, then the encoding at 19. The other order
    // would shift "?>" by 18 bytes.
    if (!has_doctype) result.insert(end + 2, kEntityDeclaration);
    if (!has_encoding) result.insert(end, kEncodingAttribute);
    return result;
  }
  result.reserve(kXmlDeclaration.size() + kEntityDeclaration.size() + text.size());
  result.append(kXmlDeclaration);
  // A document may have only one document type declaration, so a text that brings its own gets no
  // second one.
  if (!has_doctype) result.append(kEntityDeclaration);
  result.append(text);
  return result;
}

xml::Document ParseXMLDocument(std::string_view text) {
  return LoadXMLDocument(NormalizeXMLHeader(text));
}

bool AppendTextElement(std::string& out, std::string_view name, std::string_view value) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // A colon is not accepted either, so prefixed names are left to the DOM.
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  // Setting bit 0x20 folds ASCII capitals, so "XmlData" is refused like "xmldata".
  if (name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l') return false;
  if (!value.empty() && value.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  // This is the last check; nothing has been appended before it, which keeps `out` unchanged on
  // false.
  if (!codepage::IsStableText(value)) return false;
  out.reserve(out.size() + 2 * name.size() + value.size() + 8);
  out += '<';
  out += name;
  if (value.empty()) {
    out += "/>";
    return true;
  }
  out += '>';
  xml::AppendEscaped(out, value, xml::Escape::kCleanText);
  out += "</";
  out += name;
  out += '>';
  return true;
}

xml::Node FindChildNode(const xml::Node& node, std::string_view path, bool create) {
  xml::Node found = node.SelectSingleNode(path);
  if (!found && create) {
    // A missing `node` shows up here as a missing owner document, before anything is created.
    xml::Document doc = node.OwnerDocument();
    if (!doc) throw EXmlError("Cannot create the element " + std::string(path) + ": no node");
    found = doc.CreateElement(path);
    node.AppendChild(found);
  }
  return found;
}

std::string GetNodeText(const xml::Node& node) { return node.Text(); }

std::string GetChildText(const xml::Node& node, std::string_view path) {
  // Passing false keeps a read from adding elements to the document.
  return FindChildNode(node, path, false).Text();
}

xml::Node SetChildText(const xml::Node& node, std::string_view path, std::string_view value) {
  xml::Node child = FindChildNode(node, path, true);
  child.SetText(value);
  return child;
}

std::string GetAttributeText(const xml::Node& node, std::string_view name) {
  return node.Attribute(name).Value();
}

std::string EncodeSeparator(std::string_view value, std::string_view separator) {
  // Checked even for an empty separator. An "&stdd;" already in the value could not be told from
  // an escaped separator and would decode into one.
  if (codepage::Find(value, kStandardSeparator) != std::string_view::npos)
    RaiseSeparatorError(kStandardSeparator);
  if (separator.empty()) return std::string(value);
  return ReplaceEvery(value, separator, kStandardSeparator);
}

std::string DecodeSeparator(std::string_view value, std::string_view separator) {
  // The mirror check: a separator already present would mix with the restored ones, and the list
  // would split in the wrong places.
  if (!separator.empty() && codepage::Find(value, separator) != std::string_view::npos)
    RaiseSeparatorError(separator);
  return ReplaceEvery(value, kStandardSeparator, separator);
}

}  // namespace shift
