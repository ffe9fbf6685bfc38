// Property metadata of a business object: the property definitions read from
// the object definition file, the list that holds them and the object's help
// description.
//
// The definition file is XML in the system code page. Its root element (any
// name) carries the attributes "ID", "Name" and "Desc"; its child "HelpInfo"
// holds the help lines; the first "PropertyList" element below the root holds
// one "Property" element per definition:
//   <Object ID="SHIFT" Name="Shift" Desc="Work shifts">
//     <HelpInfo>Reads the shift master.</HelpInfo>
//     <PropertyList>
//       <Property ID="NO001" Name="Code" Field="NO001" Type="C" Size="4"
//                 Required="Y" IsKey="Y"/>
//       ...
//     </PropertyList>
//   </Object>
// The request separator of the help text and the company code of the
// loads are given by the owner (the business object's request context).
#ifndef SHIFT_METADATA_OBJECTBASE_H_
#define SHIFT_METADATA_OBJECTBASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shift {

namespace xml {
class Document;
class Node;
}
class TPropertyInfoList;

enum TPropertyType { ptNone, ptString, ptNumber, ptDataTime, ptText, ptImage };

// "C" or "V" -> ptString, "N" -> ptNumber, "D" -> ptDataTime, "T" -> ptText,
// "I" -> ptImage (ASCII letter case ignored); any other text -> ptNone.
TPropertyType PropertyTypeFromCode(const std::string& code);
// "C", "N", "D", "T", "I"; "Unknown" for ptNone.
std::string PropertyTypeToCode(TPropertyType type);

// One property definition. Created by its list (TPropertyInfoList::Add),
// filled once by LoadFromXML.
class TPropertyInfo {
 public:
  explicit TPropertyInfo(TPropertyInfoList* collection);
  virtual ~TPropertyInfo() = default;

  std::string ID;
  std::string Field;
  // The company the definition belongs to; empty for every company.
  std::string Company;
  bool IsKey = false;
  std::string Name;
  std::string Desc;
  int32_t Size = 0;
  bool Required = false;
  bool ReadOnly = false;
  std::string Min;
  std::string Max;
  std::string Table;
  bool Publish = true;
  bool HasDefault = false;
  // The first character of the definition's "Update" value; 'Y' by default.
  char Update = 'Y';

  TPropertyType PropertyType() const { return property_type_; }
  const std::string& Default() const { return default_; }
  const std::vector<std::string>& ValueList() const { return value_list_; }
  // 255 for ptString, otherwise Size.
  int32_t InternalSize() const { return property_type_ == ptString ? 255 : Size; }

  // Stores a value that differs from the current one (exact comparison)
  // and then sets HasDefault; an equal value changes nothing.
  void SetDefault(const std::string& value);
  void SetPropertyType(TPropertyType type);
  // Replaces the allowed values unless the list is equal already.
  void SetValueList(const std::vector<std::string>& values);

  // Puts every property back to its value after construction.
  void Reset();

  // Reads one "Property" element. Attribute names are matched with ASCII
  // letter case ignored; unknown attributes are ignored. Text without a
  // root element leaves the definition reset. A "Size" that is not an
  // integer raises EConvertError; the attributes read before it stay.
  void LoadFromXML(const std::string& xml);
  void LoadFromNode(const xml::Node& element);

  // The definition's row of the property help text:
  //   "<Property>" ID sep Name sep Type sep Size sep Required sep Desc sep
  //   Changeable sep Min sep Max sep ValueList sep Default sep Field
  //   "</Property>"
  // every value after ID escaped for the separator, nothing XML-escaped;
  // empty text when Publish is false. A value that already holds "&stdd;"
  // raises the separator error. `sep` is the request's separator.
  std::string ToHelpXML(const std::string& sep) const;

  TPropertyInfoList* Collection() const { return collection_; }

 private:
  TPropertyInfoList* collection_;
  TPropertyType property_type_ = ptNone;
  std::vector<std::string> value_list_;
  std::string default_;
};

// The property definitions of a business object, in the order they were
// added. The list owns its items.
class TPropertyInfoList {
 public:
  // Creates the items of the list; TPropertyInfo's by default.
  using TItemClass = std::unique_ptr<TPropertyInfo> (*)(TPropertyInfoList* collection);
  static std::unique_ptr<TPropertyInfo> CreatePropertyInfo(TPropertyInfoList* collection);

  explicit TPropertyInfoList(TItemClass item_class = &CreatePropertyInfo);
  TPropertyInfoList(const TPropertyInfoList&) = delete;
  TPropertyInfoList& operator=(const TPropertyInfoList&) = delete;

  TItemClass ItemClass;
  // Loading skips definitions of other companies while this is true.
  bool FilterByCompany = true;
  // The company code whose definitions the loads read (with
  // FilterByCompany); set by the owner before it loads.
  std::string Company;

  // A new definition, appended at the end.
  TPropertyInfo& Add();
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises EListError outside 0..Count()-1.
  TPropertyInfo& Items(int32_t index) const;
  void Clear() { items_.clear(); }

  // The first definition whose Field equals `field` with ASCII letter case
  // ignored, or null.
  TPropertyInfo* FindByField(const std::string& field) const;

  // Empties the list, then reads the first "PropertyList" element below the
  // root of the file (read as bytes in the system code page). A missing
  // file, text that is not well-formed or a file without such an element
  // leave the list empty. Raises what a definition raises (EConvertError);
  // the definitions read so far stay.
  void LoadFromFile(const std::string& file_name);
  // Empties the list, then reads the "Property" children of the text's root
  // element, skipping those of other companies.
  void LoadFromXML(const std::string& xml);
  void LoadFromNode(const xml::Node& property_list);
  // Empties the list, then reads the first "PropertyList" element of the
  // parsed definition file (see LoadFromFile).
  void LoadFromDocument(const xml::Document& doc);

  // True when the element has no "Company" attribute, when its value is
  // blank, or when it equals Company exactly.
  bool MatchesCompany(const xml::Node& element) const;

  // The property help text: a "PropertyDesc" element with the twelve column
  // titles, then the row of every published definition, without blanks
  // between them and without a common root; `sep` is the request's
  // separator.
  std::string GetHelpXML(const std::string& sep) const;

 private:
  std::vector<std::unique_ptr<TPropertyInfo>> items_;
};

// The help description of a business object.
class TObjectHelp {
 public:
  TObjectHelp() = default;
  virtual ~TObjectHelp() = default;

  std::string Desc;
  std::string Name;
  std::string ID;
  std::vector<std::string> HelpInfo;

  // Empty text; kept for descendants.
  virtual std::string GetText() const { return {}; }
  // Reads ID, Name and Desc from the root element's attributes and the help
  // lines from its "HelpInfo" child (split at CR LF, CR or LF; a final line
  // break adds no empty line). Text without a root element changes nothing.
  virtual void LoadFromXML(const std::string& text);
  // The same from the root element of a parsed text; no node changes
  // nothing.
  void LoadFromNode(const xml::Node& root);
};

}  // namespace shift

#endif  // SHIFT_METADATA_OBJECTBASE_H_
