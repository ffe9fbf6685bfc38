#include "platform/Xml.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/FastPath.h"
#include "platform/XmlEscape.h"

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
  // True while the document type declaration that the text carried (the
  // library's own entity declaration, see kInjectedDeclaration) has not been
  // made yet: nothing of the tree below the document node depends on it, so
  // it is made only when the document node or the top level is looked at.
  bool declaration_pending = false;

  // Makes the pending document type declaration, as the parser would have
  // made it, in its place before every other node of the top level.
  void MakeDeclaration();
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

void DocState::MakeDeclaration() {
  if (!declaration_pending) return;
  declaration_pending = false;
  xmlDtdPtr dtd = xmlCreateIntSubset(doc, BAD_CAST "SC", nullptr, nullptr);
  if (dtd == nullptr) throw EXmlError("Cannot create the document type declaration");
  xmlEntityPtr entity =
      xmlAddDocEntity(doc, BAD_CAST "stdd", XML_INTERNAL_GENERAL_ENTITY, nullptr, nullptr, BAD_CAST "&amp;stdd;");
  // The parser keeps the literal as written, and the serialiser writes that.
  if (entity != nullptr && entity->orig == nullptr) entity->orig = xmlStrdup(BAD_CAST "&amp;stdd;");
  // The declaration stood right behind the XML declaration: first of all.
  auto* node = reinterpret_cast<xmlNodePtr>(dtd);
  if (doc->children != node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (doc->last == node) doc->last = node->prev;
    node->prev = nullptr;
    node->next = doc->children;
    doc->children->prev = node;
    doc->children = node;
  }
}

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

// The document type declaration that NormalizeXMLHeader puts behind the XML
// declaration of every text the library parses (support/XmlUtils.h).
constexpr std::string_view kInjectedDeclaration = "<!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";

// The offset of kInjectedDeclaration in `utf8` when the text gives the same
// tree without it: it stands right behind an XML declaration at the very
// start (the first "?>" outside quotes), and the rest of the text refers to
// no entity but the predefined ones and character references and holds no
// other markup declaration ("<!" other than a comment or a CDATA section).
// npos otherwise. Then the parse reads the text without the declaration and
// the document gets it made afterwards (DocState::MakeDeclaration); every
// error libxml2 reports stands on the same line, since the declaration has
// no line break.
size_t SkippableDeclaration(std::string_view utf8) {
  if (utf8.compare(0, 5, "<?xml") != 0) return std::string_view::npos;
  char quote = 0;
  size_t end = std::string_view::npos;
  for (size_t i = 5; i + 1 < utf8.size(); ++i) {
    const char c = utf8[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return std::string_view::npos;
    } else if (c == '?' && utf8[i + 1] == '>') {
      end = i + 2;
      break;
    }
  }
  if (end == std::string_view::npos || utf8.compare(end, kInjectedDeclaration.size(), kInjectedDeclaration) != 0)
    return std::string_view::npos;
  const std::string_view rest = utf8.substr(end + kInjectedDeclaration.size());
  // The next "<" or "&" at or after `from` (find_first_of asks memchr of
  // its set at every byte).
  auto next_markup = [&rest](size_t from) {
    if (!SHIFT_FAST(MarkupByteScan)) return rest.find_first_of("<&", from);
    for (size_t i = from; i < rest.size(); ++i)
      if (rest[i] == '<' || rest[i] == '&') return i;
    return std::string_view::npos;
  };
  for (size_t at = next_markup(0); at != std::string_view::npos; at = next_markup(at + 1)) {
    const std::string_view from = rest.substr(at);
    if (from[0] == '<') {
      if (from.size() > 1 && from[1] == '!' && from.compare(0, 4, "<!--") != 0 &&
          from.compare(0, 9, "<![CDATA[") != 0)
        return std::string_view::npos;
      continue;
    }
    if (from.compare(0, 2, "&#") == 0 || from.compare(0, 5, "&amp;") == 0 || from.compare(0, 4, "&lt;") == 0 ||
        from.compare(0, 4, "&gt;") == 0 || from.compare(0, 6, "&quot;") == 0 || from.compare(0, 6, "&apos;") == 0)
      continue;
    return std::string_view::npos;
  }
  return end;
}

// The parser context of the calling thread, kept from one parse to the next
// (xmlCtxtReadMemory resets it): making a context, its dictionary and its
// input buffers is a good part of the cost of parsing a small text. A
// context that has grown (many distinct names in its dictionary, a long
// attribute table) is freed after its parse, so that a thread keeps no more
// than a small context whatever it parsed.
class KeptParser {
 public:
  KeptParser() = default;
  ~KeptParser() { Drop(); }
  KeptParser(const KeptParser&) = delete;
  KeptParser& operator=(const KeptParser&) = delete;

  // The thread's context, made when there is none; null when out of memory.
  static xmlParserCtxtPtr Take() {
    KeptParser& kept = Instance();
    if (kept.busy_ || kept.ctxt_ == nullptr) {
      if (kept.busy_) return xmlNewParserCtxt();  // not expected: a parse within a parse
      kept.ctxt_ = xmlNewParserCtxt();
    }
    if (kept.ctxt_ != nullptr) kept.busy_ = true;
    return kept.ctxt_;
  }

  // Ends the use of a context that Take gave.
  static void Give(xmlParserCtxtPtr ctxt) {
    KeptParser& kept = Instance();
    if (ctxt != kept.ctxt_) {
      xmlFreeParserCtxt(ctxt);
      return;
    }
    kept.busy_ = false;
    ctxt->_private = nullptr;
    if ((ctxt->dict != nullptr && xmlDictSize(ctxt->dict) > kMaxKeptNames) ||
        ctxt->maxatts > kMaxKeptAttributes || ctxt->nodeMax > kMaxKeptDepth || ctxt->nameMax > kMaxKeptDepth)
      kept.Drop();
  }

 private:
  static constexpr int kMaxKeptNames = 4096;
  static constexpr int kMaxKeptAttributes = 1024;
  static constexpr int kMaxKeptDepth = 512;

  static KeptParser& Instance() {
    thread_local KeptParser kept;
    return kept;
  }

  void Drop() {
    if (ctxt_ != nullptr) xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
  }

  xmlParserCtxtPtr ctxt_ = nullptr;
  bool busy_ = false;
};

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

  // Why the last Element call refused the document ("line <n>: ..."); empty
  // when it did not.
  const std::string& Reason() const { return reason_; }

  // Expands every entity reference of the element and its subtree, merges
  // adjacent text and drops text that holds only white space. False when the
  // document must be rejected.
  bool Element(xmlNodePtr element) {
    at_ = element;
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next)
      if (!Attribute(a)) return false;
    at_ = element;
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
        at_ = element;
      }
      child = next;
    }
    if (ok) Flush(element, run);
    return ok;
  }

 private:
  bool Pay(size_t cost) {
    if (cost > budget_)
      return Fail("entity references expand to more text than the document's own plus " +
                  std::to_string(kMaxEntityExpansion) + " bytes");
    budget_ -= cost;
    return true;
  }

  // Records why the document is refused (the first reason only) and gives
  // false.
  bool Fail(const std::string& what) {
    if (reason_.empty())
      reason_ = "line " + std::to_string(at_ != nullptr ? xmlGetLineNo(at_) : 0) + ": " + what;
    return false;
  }

  bool Unusable(xmlEntityPtr entity, const xmlChar* name, int depth) {
    if (entity == nullptr) return !Fail("Entity '" + std::string(C(name)) + "' not defined");
    if (depth > kMaxEntityDepth)
      return !Fail("entity references nest deeper than " + std::to_string(kMaxEntityDepth));
    return false;
  }

  bool Unexpanded(xmlEntityPtr entity) {
    if (entity->content == nullptr || *entity->content == 0) return true;
    return Fail("Entity '" + std::string(C(entity->name)) + "' cannot be expanded");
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
    if (Unusable(entity, name, depth)) return false;
    if (IsExternal(entity)) return true;  // never loaded: expands to nothing
    if (entity->children == nullptr) return Unexpanded(entity);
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
        if (copy == nullptr) return Fail("out of memory");
        LinkLast(parent, copy);
        if (copy->type == XML_ELEMENT_NODE && !Element(copy)) return false;
        at_ = parent;
      }
    }
    return true;
  }

  // The text of an entity used inside an attribute value.
  bool ReferenceText(const xmlChar* name, std::string& value, int depth) {
    xmlEntityPtr entity = Lookup(name);
    if (Unusable(entity, name, depth)) return false;
    if (IsExternal(entity)) return true;
    if (entity->children == nullptr) return Unexpanded(entity);
    for (xmlNodePtr c = entity->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE) {
        size_t n = c->content == nullptr ? 0 : std::strlen(C(c->content));
        if (!Pay(n)) return false;
        value.append(C(c->content), n);
      } else if (c->type == XML_ENTITY_REF_NODE) {
        if (!ReferenceText(c->name, value, depth + 1)) return false;
      } else {
        return Fail("Entity '" + std::string(C(entity->name)) +
                    "' holds markup and is used in an attribute value");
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
      if (text == nullptr) return Fail("out of memory");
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
  // The element being expanded, for the line of a reason.
  xmlNodePtr at_ = nullptr;
  std::string reason_;
};

// ---------------------------------------------------------------------------
// Limits: the scan before parsing, the check of the loaded tree

// One pass over the UTF-8 text that libxml2 is about to read. It follows the
// markup only as far as counting needs: outside tags it looks for "<" alone,
// inside a start tag it counts "=" outside quoted values (in a well-formed
// tag every "=" outside a value stands between an attribute and its value).
// UTF-8 never holds an ASCII byte inside a longer character, so every byte
// the scan looks at is the character libxml2 sees. On malformed text the scan
// may count wrongly, which libxml2 refuses anyway.
class MarkupScan {
 public:
  MarkupScan(std::string_view text, const ParseLimits& limits) : s_(text), limits_(limits) {
    // The lists of few names are made once, at their full size.
    if (SHIFT_FAST(FewNamesReserved)) {
      few_names_.reserve(kFewNames);
      few_root_child_names_.reserve(kFewNames);
    }
  }

  // Empty when the text stays within the limits, else why not.
  std::string Run() {
    while (reason_.empty()) {
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) break;
      Advance(lt);
      if (Starts("<!--")) {
        SkipPast(i_ + 4, "-->");
      } else if (Starts("<![CDATA[")) {
        SkipPast(i_ + 9, "]]>");
      } else if (Starts("<?")) {
        ProcessingInstruction();
      } else if (Starts("<!DOCTYPE")) {
        DocumentType();
      } else if (Starts("</")) {
        if (depth_ > 0) --depth_;
        SkipPast(i_ + 2, ">");
      } else if (Starts("<!")) {
        SkipPast(i_ + 2, ">");
      } else {
        StartTag();
      }
    }
    return reason_;
  }

 private:
  bool Starts(std::string_view what) const { return s_.compare(i_, what.size(), what) == 0; }

  // Moves to `to`, counting the line feeds passed.
  void Advance(size_t to) {
    if (to > s_.size()) to = s_.size();
    for (size_t k = i_; k < to; ++k) line_ += s_[k] == '\n';
    i_ = to;
  }

  // Moves behind the first `end` at or after `from` (to the end of the text
  // when there is none); the text between is not looked at.
  void SkipPast(size_t from, std::string_view end) {
    size_t at = s_.find(end, std::min(from, s_.size()));
    Advance(at == std::string_view::npos ? s_.size() : at + end.size());
  }

  // At a quote character: moves behind its closing quote; calls count(c) for
  // every character of the value.
  template <class F>
  void Quoted(F&& count) {
    const char quote = s_[i_];
    Advance(i_ + 1);
    size_t end = s_.find(quote, i_);
    if (end == std::string_view::npos) end = s_.size();
    for (size_t k = i_; k < end; ++k) count(k);
    Advance(end + 1);
  }

  // Counts one name of the document (an element's, an attribute's, a
  // processing instruction's target).
  void Name(std::string_view name) {
    if (limits_.MaxNames == 0 || name.empty()) return;
    // A request has a few dozen names: they are looked up in a short list
    // until there are more.
    size_t count;
    if (names_.empty() && few_names_.size() < kFewNames) {
      if (std::find(few_names_.begin(), few_names_.end(), name) != few_names_.end()) return;
      few_names_.push_back(name);
      count = few_names_.size();
    } else {
      if (names_.empty()) names_.insert(few_names_.begin(), few_names_.end());
      names_.insert(name);
      count = names_.size();
    }
    if (count > limits_.MaxNames && reason_.empty())
      Limit(true, "the document has more than " + std::to_string(limits_.MaxNames) + " distinct names");
  }

  // Counts the name of a child element of the root. As for Name, the first
  // few are looked up in a short list.
  void RootChildName(std::string_view name) {
    size_t count;
    if (SHIFT_FAST(FewRootChildNames) && root_child_names_.empty() && few_root_child_names_.size() < kFewNames) {
      if (std::find(few_root_child_names_.begin(), few_root_child_names_.end(), name) !=
          few_root_child_names_.end())
        return;
      few_root_child_names_.push_back(name);
      count = few_root_child_names_.size();
    } else {
      if (root_child_names_.empty())
        root_child_names_.insert(few_root_child_names_.begin(), few_root_child_names_.end());
      root_child_names_.insert(name);
      count = root_child_names_.size();
    }
    if (count > limits_.MaxRootChildNames)
      Limit(true, "the root element has more than " + std::to_string(limits_.MaxRootChildNames) +
                      " distinct names among its child elements");
  }

  // "<?target ...?>": the target is a name.
  void ProcessingInstruction() {
    const size_t start = i_ + 2;
    const size_t end = std::min(s_.find_first_of(" \t\r\n?", start), s_.size());
    Name(s_.substr(start, end - start));
    SkipPast(start, "?>");
  }

  void Limit(bool exceeded, const std::string& what) {
    if (exceeded && reason_.empty()) reason_ = "line " + std::to_string(line_) + ": " + what;
  }

  void StartTag() {
    ++elements_;
    if (limits_.MaxElements > 0 && elements_ > limits_.MaxElements)
      Limit(true, "the document has more than " + std::to_string(limits_.MaxElements) + " elements");
    const size_t tag_line = line_;
    size_t attributes = defaults_;
    Advance(i_ + 1);
    const size_t name_end = std::min(s_.find_first_of(" \t\r\n/>", i_), s_.size());
    Name(s_.substr(i_, name_end - i_));
    if (depth_ == 1 && limits_.MaxRootChildNames > 0) RootChildName(s_.substr(i_, name_end - i_));
    bool empty = false;
    // The last word outside values: before "=" it is an attribute's name.
    size_t word_start = std::string_view::npos, word_end = 0;
    bool in_word = false;
    Advance(name_end);
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        Quoted([](size_t) {});
        empty = false;
        in_word = false;
        word_start = std::string_view::npos;
        continue;
      }
      if (c == '<') break;  // not well-formed; the next tag starts here
      const size_t at = i_;
      Advance(i_ + 1);
      if (c == '>') break;
      if (c == '=') {
        ++attributes;
        if (word_start != std::string_view::npos) Name(s_.substr(word_start, word_end - word_start));
        word_start = std::string_view::npos;
        in_word = false;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        in_word = false;
      } else if (c != '/') {
        if (!in_word) word_start = at;
        word_end = at + 1;
        in_word = true;
      }
      empty = c == '/';
    }
    if (!empty) ++depth_;
    if (limits_.MaxAttributes > 0 && attributes > limits_.MaxAttributes && reason_.empty())
      reason_ = "line " + std::to_string(tag_line) + ": an element has more than " +
                std::to_string(limits_.MaxAttributes) + " attributes";
    attribute_pairs_ += attributes * attributes;
    if (limits_.MaxAttributePairs > 0 && attribute_pairs_ > limits_.MaxAttributePairs)
      Limit(true, "the elements have too many attributes together (the sum of their squares is over " +
                      std::to_string(limits_.MaxAttributePairs) + ")");
  }

  // "<!DOCTYPE" up to its closing ">", with the internal subset.
  void DocumentType() {
    Advance(i_ + 9);
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        Quoted([](size_t) {});
      } else if (c == '[') {
        Advance(i_ + 1);
        InternalSubset();
      } else {
        Advance(i_ + 1);
        if (c == '>') break;
      }
    }
    // An element made from entity text gets at most every "=" and character
    // reference of the entity values, and with the defaults of the
    // attribute lists.
    Limit(limits_.MaxAttributes > 0 && entity_attributes_ + defaults_ > limits_.MaxAttributes,
          "the document type declaration can give an element more than " +
              std::to_string(limits_.MaxAttributes) + " attributes");
  }

  // Up to and over the "]" that ends the internal subset.
  void InternalSubset() {
    while (i_ < s_.size()) {
      if (Starts("<!--")) {
        SkipPast(i_ + 4, "-->");
      } else if (Starts("<?")) {
        SkipPast(i_ + 2, "?>");
      } else if (Starts("<!")) {
        Declaration();
      } else {
        char c = s_[i_];
        Advance(i_ + 1);
        if (c == ']') return;
      }
    }
  }

  // A markup declaration up to its closing ">" outside quoted literals.
  void Declaration() {
    const bool entity = Starts("<!ENTITY");
    const bool attribute_list = Starts("<!ATTLIST");
    Limit(limits_.RefuseUnappliedDeclarations && attribute_list,
          "the document type declares an attribute list, whose defaults are not applied");
    Advance(i_ + 2);
    // The words outside literals, to tell an external entity.
    std::string word;
    auto word_ends = [&] {
      Limit(limits_.RefuseUnappliedDeclarations && entity && (word == "SYSTEM" || word == "PUBLIC"),
            "the document type declares an external entity, which is not read");
      word.clear();
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
      const bool word_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.' || c == ':' || (c & 0x80) != 0;
      if (word_char) {
        // Longer words are no keyword; they are kept at 7 letters and a mark.
        if (word.size() < 7) word += c;
        else if (word.size() == 7) word += '*';
      } else {
        word_ends();
      }
      if (c == '"' || c == '\'') {
        // A default value of an attribute list, or an entity value.
        if (attribute_list) ++defaults_;
        Quoted([this, entity](size_t k) {
          if (entity && (s_[k] == '=' || (s_[k] == '&' && k + 1 < s_.size() && s_[k + 1] == '#')))
            ++entity_attributes_;
        });
        continue;
      }
      Advance(i_ + 1);
      if (c == '>') return;
      if (c == '#' && attribute_list) ++defaults_;  // #REQUIRED, #IMPLIED, #FIXED
    }
  }

  std::string_view s_;
  const ParseLimits& limits_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t elements_ = 0;
  size_t attribute_pairs_ = 0;
  // Upper bounds of the attributes that the document type can give one
  // element: by default values, and inside entity text.
  size_t defaults_ = 0;
  size_t entity_attributes_ = 0;
  // Open elements around the scan position.
  size_t depth_ = 0;
  std::unordered_set<std::string_view> root_child_names_;
  std::vector<std::string_view> few_root_child_names_;
  static constexpr size_t kFewNames = 64;
  std::vector<std::string_view> few_names_;
  std::unordered_set<std::string_view> names_;
  std::string reason_;
};

// The limits on the loaded tree, where expanded entities may have added
// elements and attribute lists their defaults. Empty when it stays within
// them, else why not.
std::string CheckTree(xmlNodePtr root, const ParseLimits& limits) {
  size_t elements = 0;
  std::string reason;
  auto check = [&](xmlNodePtr n) {
    if (n->type != XML_ELEMENT_NODE || !reason.empty()) return;
    ++elements;
    if (limits.MaxElements > 0 && elements > limits.MaxElements) {
      reason = "line " + std::to_string(xmlGetLineNo(n)) + ": the document has more than " +
               std::to_string(limits.MaxElements) + " elements";
      return;
    }
    if (limits.MaxAttributes == 0) return;
    size_t attributes = 0;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) ++attributes;
    if (attributes > limits.MaxAttributes)
      reason = "line " + std::to_string(xmlGetLineNo(n)) + ": the element " + QualifiedName(n) +
               " has more than " + std::to_string(limits.MaxAttributes) + " attributes";
  };
  check(root);
  ForEachDescendant(root, check);
  return reason;
}

// The first error that libxml2 reports while reading one text.
struct FirstError {
  std::string reason;

  static void Record(void* context, xmlErrorPtr error) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto* self = parser != nullptr ? static_cast<FirstError*>(parser->_private) : nullptr;
    if (self == nullptr || error == nullptr || !self->reason.empty() ||
        error->level < XML_ERR_ERROR)
      return;
    std::string message = error->message != nullptr ? error->message : "not well-formed";
    self->reason = "line " + std::to_string(error->line) + ": " + message;
  }
};

// `reason` as one line of the system code page: up to its first line
// break, without trailing blanks.
std::string OneLine(const std::string& utf8) {
  std::string line = utf8.substr(0, utf8.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return codepage::FromUtf8(line);
}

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
        for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) EscapeValue(ns);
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
  void EscapeValue(xmlNsPtr ns) {
    if (ns->href == nullptr) return;
    const std::string value = C(ns->href);
    if (value.find_first_of("&<>\"\t\n\r") == std::string::npos) return;
    const std::string escaped = Escaped(value, Escape::kAttribute);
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

// The XPath context of the calling thread, kept from one evaluation to the
// next: a new context registers every function of the library in a hash
// table of its own, most of the cost of a small evaluation. Each use sets
// what a new context would hold for its document and node.
class KeptXPath {
 public:
  KeptXPath() = default;
  ~KeptXPath() {
    if (ctxt_ != nullptr) xmlXPathFreeContext(ctxt_);
  }
  KeptXPath(const KeptXPath&) = delete;
  KeptXPath& operator=(const KeptXPath&) = delete;

  // A context for `doc`; null when out of memory.
  static xmlXPathContextPtr Take(xmlDocPtr doc) {
    KeptXPath& kept = Instance();
    if (kept.busy_) return xmlXPathNewContext(doc);  // not expected: an evaluation within one
    if (kept.ctxt_ == nullptr) kept.ctxt_ = xmlXPathNewContext(doc);
    xmlXPathContextPtr ctxt = kept.ctxt_;
    if (ctxt == nullptr) return nullptr;
    kept.busy_ = true;
    ctxt->doc = doc;
    ctxt->contextSize = -1;
    ctxt->proximityPosition = -1;
    xmlResetError(&ctxt->lastError);
    return ctxt;
  }

  // Ends the use of a context that Take gave.
  static void Give(xmlXPathContextPtr ctxt) {
    KeptXPath& kept = Instance();
    if (ctxt != kept.ctxt_) {
      xmlXPathFreeContext(ctxt);
      return;
    }
    kept.busy_ = false;
    ctxt->doc = nullptr;
    ctxt->node = nullptr;
    xmlResetError(&ctxt->lastError);
  }

 private:
  static KeptXPath& Instance() {
    thread_local KeptXPath kept;
    return kept;
  }

  xmlXPathContextPtr ctxt_ = nullptr;
  bool busy_ = false;
};

std::vector<xmlNodePtr> Evaluate(xmlNodePtr context, std::string_view expression, bool first_only) {
  std::string utf8 = codepage::ToUtf8(expression);
  const bool kept = SHIFT_FAST(KeptXPathContext);
  xmlXPathContextPtr xpath = kept ? KeptXPath::Take(context->doc) : xmlXPathNewContext(context->doc);
  if (xpath == nullptr) throw EXmlError("Cannot create an XPath context");
  xpath->node = context;
  xpath->error = IgnoreStructuredError;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(X(utf8), xpath);
  if (kept)
    KeptXPath::Give(xpath);
  else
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

// The storage of anchors let go of, a few kept on each thread for the next
// handles: a walk over a tree makes and drops one for every node it visits.
// Only storage is kept, never an anchor's document.
class SpareAnchors {
 public:
  SpareAnchors() = default;
  SpareAnchors(const SpareAnchors&) = delete;
  SpareAnchors& operator=(const SpareAnchors&) = delete;
  ~SpareAnchors();
  void* Take() { return count_ == 0 ? nullptr : slots_[--count_]; }
  bool Keep(void* storage) {
    if (count_ == kSlots) return false;
    slots_[count_++] = storage;
    return true;
  }

 private:
  static constexpr size_t kSlots = 64;
  void* slots_[kSlots];
  size_t count_ = 0;
};

thread_local bool tls_spare_anchors_gone = false;
thread_local SpareAnchors tls_spare_anchors;

SpareAnchors::~SpareAnchors() {
  while (count_ > 0) ::operator delete(slots_[--count_]);
  tls_spare_anchors_gone = true;
}

Anchor* Acquire(const std::shared_ptr<DocState>& state, xmlNodePtr node) {
  if (node == nullptr) return nullptr;
  if (node->_private != nullptr) {
    auto* anchor = static_cast<Anchor*>(node->_private);
    ++anchor->refs;
    return anchor;
  }
  Anchor* anchor = nullptr;
  if (void* storage = SHIFT_FAST(SpareAnchors) && !tls_spare_anchors_gone ? tls_spare_anchors.Take() : nullptr)
    anchor = new (storage) Anchor{1, node, state};
  else
    anchor = new Anchor{1, node, state};
  node->_private = anchor;
  return anchor;
}

// A node of the top level (a child of the document node) is about to show
// its neighbours or its parent: the pending document type declaration is
// made first.
void AtTopLevel(Anchor& anchor) {
  xmlNodePtr parent = anchor.node->parent;
  if (parent != nullptr && parent->type == XML_DOCUMENT_NODE) anchor.state->MakeDeclaration();
}

void Release(Anchor* anchor) noexcept {
  if (anchor == nullptr || --anchor->refs != 0) return;
  anchor->node->_private = nullptr;
  if (SHIFT_FAST(SpareAnchors) && !tls_spare_anchors_gone) {
    anchor->~Anchor();  // may free the document
    if (!tls_spare_anchors_gone && tls_spare_anchors.Keep(anchor)) return;
    ::operator delete(anchor);
    return;
  }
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

bool Node::InNamespace() const noexcept {
  if (anchor_ == nullptr) return false;
  const xmlNode* n = anchor_->node;
  return (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns != nullptr;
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

bool Node::TextRepresentable() const {
  if (anchor_ == nullptr) return true;
  xmlNodePtr n = anchor_->node;
  std::string utf8;
  if (n->type == XML_ATTRIBUTE_NODE) {
    utf8 = ChildText(n);
  } else if (IsTextLike(n->type)) {
    if (n->content != nullptr) utf8 = C(n->content);
  } else {
    ForEachDescendant(n, [&utf8](xmlNodePtr c) {
      if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
        utf8 += C(c->content);
    });
  }
  // ASCII is a character of every code page the library runs with.
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return ascii || codepage::ToUtf8(codepage::FromUtf8(utf8)) == utf8;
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
  AtTopLevel(*anchor_);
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
// Whether QualifiedName(n) == utf8_name, without making the name.
bool HasQualifiedName(const xmlNode* n, std::string_view utf8_name) {
  if (n->ns != nullptr && n->ns->prefix != nullptr) {
    const std::string_view prefix = C(n->ns->prefix);
    if (utf8_name.size() <= prefix.size() || utf8_name.substr(0, prefix.size()) != prefix ||
        utf8_name[prefix.size()] != ':')
      return false;
    utf8_name.remove_prefix(prefix.size() + 1);
  }
  return n->name != nullptr ? utf8_name == C(n->name) : utf8_name.empty();
}

xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& utf8_name) {
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    if (SHIFT_FAST(AttributeNameInPlace) ? HasQualifiedName(reinterpret_cast<xmlNodePtr>(a), utf8_name)
                                         : QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == utf8_name)
      return a;
  }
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
  AtTopLevel(*anchor_);
  return Node(Acquire(anchor_->state, anchor_->node->next));
}

Node Node::PreviousSibling() const {
  if (anchor_ == nullptr || anchor_->node->type == XML_DOCUMENT_NODE) return Node();
  AtTopLevel(*anchor_);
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
  anchor_->state->MakeDeclaration();
  std::vector<xmlNodePtr> found = Evaluate(anchor_->node, xpath, true);
  return found.empty() ? Node() : Node(Acquire(anchor_->state, found.front()));
}

std::vector<Node> Node::SelectNodes(std::string_view xpath) const {
  std::vector<Node> nodes;
  if (anchor_ == nullptr) return nodes;
  anchor_->state->MakeDeclaration();
  for (xmlNodePtr n : Evaluate(anchor_->node, xpath, false))
    nodes.push_back(Node(Acquire(anchor_->state, n)));
  return nodes;
}

// ---------------------------------------------------------------------------
// Document

Document Document::Create() { return Document(NewDocument()); }

// With `reason`: within `limits`, and saying why a text gives no root
// element.
Document Document::Load(std::string_view text, const ParseLimits& limits, std::string* reason) {
  auto refuse = [reason](const std::string& why) {
    if (reason != nullptr) *reason = OneLine(why.empty() ? "not well-formed" : why);
    return Document::Create();
  };
  EnsureInitialised();
  std::string utf8 = codepage::ToUtf8(text);
  if (utf8.empty()) return refuse("the text is empty");
  if (utf8.size() > static_cast<size_t>(INT_MAX))
    return refuse("the text is larger than " + std::to_string(INT_MAX) + " bytes");
  const bool limited =
      limits.MaxElements > 0 || limits.MaxAttributes > 0 || limits.MaxRootChildNames > 0 || limits.MaxNames > 0 ||
      limits.MaxAttributePairs > 0 || limits.RefuseUnappliedDeclarations;
  if (limited) {
    std::string over = MarkupScan(utf8, limits).Run();
    if (!over.empty()) return refuse(over);
  }
  const size_t skipped = SkippableDeclaration(utf8);
  if (skipped != std::string_view::npos) utf8.erase(skipped, kInjectedDeclaration.size());
  xmlParserCtxtPtr parser = KeptParser::Take();
  if (parser == nullptr) return refuse("out of memory");
  FirstError first;
  parser->_private = reason != nullptr ? &first : nullptr;
  parser->sax->serror = FirstError::Record;
  xmlDocPtr doc = xmlCtxtReadMemory(parser, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                    "UTF-8", kParseOptions);
  bool well_formed = doc != nullptr && parser->wellFormed != 0;
  KeptParser::Give(parser);
  if (!well_formed) {
    if (doc != nullptr) xmlFreeDoc(doc);
    return refuse(first.reason);
  }
  Expander expander(doc, utf8.size() + kMaxEntityExpansion);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || !expander.Element(root)) {
    xmlFreeDoc(doc);
    return refuse(root == nullptr ? "the document has no root element" : expander.Reason());
  }
  if (limited) {
    std::string over = CheckTree(root, limits);
    if (!over.empty()) {
      xmlFreeDoc(doc);
      return refuse(over);
    }
  }
  SetEncodingUtf8(doc);
  if (reason != nullptr) reason->clear();
  auto state = std::make_shared<DocState>(doc);
  state->declaration_pending = skipped != std::string_view::npos;
  return Document(std::move(state));
}

Document Document::CopyOf(const Node& element) {
  if (element.anchor_ == nullptr || element.anchor_->node->type != XML_ELEMENT_NODE) return Document();
  std::shared_ptr<DocState> state = NewDocument();
  xmlNodePtr copy = xmlDocCopyNode(element.anchor_->node, state->doc, 1);
  if (copy == nullptr) throw EXmlError("Cannot copy the element " + element.Name());
  // Handles belong to the nodes they were made for, never to their copies.
  ForEachInSubtree(copy, [](xmlNodePtr n) { n->_private = nullptr; });
  xmlDocSetRootElement(state->doc, copy);
  return Document(std::move(state));
}

Document Document::Parse(std::string_view text) { return Load(text, ParseLimits(), nullptr); }

Document Document::Parse(std::string_view text, const ParseLimits& limits, std::string& reason) {
  return Load(text, limits, &reason);
}

Node Document::DocumentElement() const {
  if (state_ == nullptr) return Node();
  return Node(Acquire(state_, xmlDocGetRootElement(state_->doc)));
}

Node Document::AsNode() const {
  if (state_ == nullptr) return Node();
  state_->MakeDeclaration();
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
  state_->MakeDeclaration();
  return codepage::FromUtf8(SaveDocumentUtf8(state_->doc));
}

}  // namespace shift::xml
