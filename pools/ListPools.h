// The order and group list pools and the two property-list pools.
//
// The order list is one text, its items joined by the request separator
// ("NO001|NO002 desc"); the pool holds it with "," between the items, ready
// to follow "order by ". Nothing else is checked or changed here: the items
// are checked where they become SQL.
//
// The "PropertyList" section is read by one of two pools: a plain separated
// list of names into Strings (TGetDataPropertyListPool), or "Property"
// elements with an optional function name each into one comma-separated
// select list (TGetCaculatePropertyListPool).
#ifndef SHIFT_POOLS_LISTPOOLS_H_
#define SHIFT_POOLS_LISTPOOLS_H_

#include <string>
#include <string_view>

#include "pools/StrPools.h"

namespace shift {

class TOrderListPool : public TTextNodePool {
  SHIFT_POOL_CLASS(TOrderListPool, TTextNodePool);

  TOrderListPool() { NodeName = "OrderList"; }

  // As TTextNodePool, then every request separator in Value becomes ","
  // (left to right, without overlap; an empty separator changes nothing).
  void FromXML(const std::string& xml) override;
  // As TTextNodePool, then every "," in the written text becomes the request
  // separator (with an empty separator every "," is deleted).
  void ToXML(std::string& xml) override;

 protected:
  void FromNode(const xml::Node& node) override;
};

class TGroupListPool : public TOrderListPool {
  SHIFT_POOL_CLASS(TGroupListPool, TOrderListPool);

  TGroupListPool() { NodeName = "GroupList"; }
};

// The most columns a "PropertyList" may name; SetXML refuses more.
inline constexpr size_t kMaxPropertyListColumns = 1000;

// Strings := the trimmed pieces of the section's text cut at the request
// separator ("A||B" gives "A", "", "B"; "A|" gives "A"); pieces are not
// unescaped. GetXML writes them back as a value list (TBaseStringsPool).
class TGetDataPropertyListPool : public TBaseStringsPool {
  SHIFT_POOL_CLASS(TGetDataPropertyListPool, TBaseStringsPool);

  TGetDataPropertyListPool() { NodeName = "PropertyList"; }

  void FromXML(const std::string& xml) override;

 protected:
  void FromNode(const xml::Node& node) override;
};

// Value := the select list of the section's "Property" children (exact
// name): for each non-blank piece of the "Name" attribute cut at the request
// separator, the piece itself, or "Type(piece)" when the "Type" attribute is
// not blank, joined by ",". GetXML always writes empty text.
class TGetCaculatePropertyListPool : public TBaseStrPool {
  SHIFT_POOL_CLASS(TGetCaculatePropertyListPool, TBaseStrPool);

  TGetCaculatePropertyListPool() { NodeName = "PropertyList"; }

  void FromXML(const std::string& xml) override;
  void ToXML(std::string& xml) override;

 protected:
  void FromNode(const xml::Node& node) override;

 private:
  // Value := the select list of the section element `root`.
  void ReadProperties(const xml::Node& root);
};

// `text` with every occurrence of `old_text` replaced by `new_text` in one
// pass, left to right, without overlap and never from the trail byte of a
// double-byte character; an empty `old_text` changes nothing.
std::string ReplaceEach(std::string_view text, std::string_view old_text, std::string_view new_text);

}  // namespace shift

#endif  // SHIFT_POOLS_LISTPOOLS_H_
