// The simple pools on which the others are built: one text
// (TBaseStrPool), an element whose content is plain text (TTextNodePool), a
// list of texts written as a value list (TBaseStringsPool) and a section
// kept verbatim (TDefaultPool).
#ifndef SHIFT_POOLS_STRPOOLS_H_
#define SHIFT_POOLS_STRPOOLS_H_

#include <string>
#include <vector>

#include "pools/BasePool.h"

namespace shift {

// A pool holding one text. It neither reads nor writes XML itself: ToXML and
// FromXML raise the not-implemented error until a derived class provides
// them.
class TBaseStrPool : public TBasePool {
  SHIFT_POOL_CLASS(TBaseStrPool, TBasePool);

  // The pool's value; empty after construction and after Clear.
  std::string Value;

  void Clear() override;
};

// The pool of a section that is one element with text content ("Error",
// "Status", "Key", "AgentOption" and every request section without a pool
// class of its own). NodeName is empty until the creator sets it.
class TTextNodePool : public TBaseStrPool {
  SHIFT_POOL_CLASS(TTextNodePool, TBaseStrPool);

  // Parses the text as it is (no header added). Value := all text below the
  // root element run together, references resolved; NodeName := the root
  // element's name, so reading renames the pool. Text that does not parse
  // leaves the pool cleared and NodeName as it was.
  void FromXML(const std::string& xml) override;
  // The element NodeName with Value as its only content ("&", "<" and ">"
  // escaped), without XML declaration; an empty Value gives "<Name/>".
  // Raises EXmlNode with code -9005 ("the nodeName is required !") when
  // NodeName is empty, and with code -9009 ("The node name is invalid!")
  // when NodeName is not an XML element name (a blank, markup or anything
  // else that would not make exactly the element "<NodeName/>"). Nothing is
  // written then.
  // The element is written directly where AppendTextElement can, else
  // through the DOM: the same text either way.
  void ToXML(std::string& xml) override;

  // True when `xml` is the text that the last ToXML wrote directly: one
  // element that parsing and serialising give back unchanged, so that the
  // response document can take it as it is.
  bool WroteStableElement(const std::string& xml) const {
    return stable_size_ != std::string::npos && stable_size_ == xml.size();
  }

 protected:
  // Value := the element's text, NodeName := its name.
  void FromNode(const xml::Node& node) override;

 private:
  // Size of the text the last ToXML wrote directly, or npos.
  size_t stable_size_ = std::string::npos;
};

// A pool holding a list of texts, written as a value list: the items joined
// by the request separator, each with the separator inside it escaped as
// "&stdd;", without element tags. It reads nothing.
class TBaseStringsPool : public TBasePool {
  SHIFT_POOL_CLASS(TBaseStringsPool, TBasePool);

  // The items in order (duplicates allowed).
  std::vector<std::string> Strings;

  // Raises the separator escape's error for an item that already contains
  // "&stdd;"; an empty list gives empty text.
  void ToXML(std::string& xml) override;
  // Reads nothing.
  void FromXML(const std::string& xml) override;
  void Clear() override;
};

// A pool that keeps its section's XML verbatim: what SetXML receives, GetXML
// returns unchanged, whether or not it is XML.
class TDefaultPool : public TBasePool {
  SHIFT_POOL_CLASS(TDefaultPool, TBasePool);

  std::string Value;

  void ToXML(std::string& xml) override;
  void FromXML(const std::string& xml) override;
  void Clear() override;
};

}  // namespace shift

#endif  // SHIFT_POOLS_STRPOOLS_H_
