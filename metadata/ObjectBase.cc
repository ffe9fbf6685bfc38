#include "metadata/ObjectBase.h"

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Xml.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {
namespace {

bool IsYes(const std::string& value) { return SameText(value, "Y"); }

// Appends the separator and `value` escaped for it.
void AppendColumn(std::string& row, const std::string& separator, const std::string& value) {
  row += separator;
  row += EncodeSeparator(value, separator);
}

std::string Wrap(const char* name, const std::string& text) {
  std::string result;
  // The 5 counts the markup characters "<", ">", "</" and ">"; for "Property" the row grows by 2 *
  // 8 + 5 = 21 characters.
  result.reserve(text.size() + 2 * std::char_traits<char>::length(name) + 5);
  result += '<';
  result += name;
  result += '>';
  result += text;
  result += "</";
  result += name;
  result += '>';
  return result;
}

// The lines of a text broken at CR LF, CR or LF; a break at the very end
// adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    lines.emplace_back(text, start, i - start);
    // Both tests run in turn, so CR LF is consumed as one break, while LF CR counts as two and
    // yields an empty line. "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// Type codes

TPropertyType PropertyTypeFromCode(const std::string& code) {
  // Only one-character codes count, so a longer word such as "Char" is not taken for "C".
  if (code.size() != 1) return ptNone;
  switch (code[0]) {
    case 'C': case 'c': case 'V': case 'v': return ptString;
    case 'N': case 'n': return ptNumber;
    case 'D': case 'd': return ptDataTime;
    case 'T': case 't': return ptText;
    case 'I': case 'i': return ptImage;
    default: return ptNone;
  }
}

// Not an exact inverse of PropertyTypeFromCode: a definition read as "V" is written as "C".
// "Unknown" reads back as ptNone because it is longer than one character.
std::string PropertyTypeToCode(TPropertyType type) {
  switch (type) {
    case ptString: return "C";
    case ptNumber: return "N";
    case ptDataTime: return "D";
    case ptText: return "T";
    case ptImage: return "I";
    case ptNone: break;
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------
// TPropertyInfo

TPropertyInfo::TPropertyInfo(TPropertyInfoList* collection) : collection_(collection) {}

void TPropertyInfo::SetDefault(const std::string& value) {
  // On a fresh definition an empty value equals the current default, so HasDefault stays false;
  // LoadFromNode therefore sets the flag itself.
  if (value == default_) return;
  default_ = value;
  HasDefault = true;
}

void TPropertyInfo::SetPropertyType(TPropertyType type) {
  if (type != property_type_) property_type_ = type;
}

void TPropertyInfo::SetValueList(const std::vector<std::string>& values) {
  if (values != value_list_) value_list_ = values;
}

// The link to the owning list is deliberately outside the reset, as it belongs to the item's
// identity and not to its loaded data.
void TPropertyInfo::Reset() {
  ID.clear();
  Field.clear();
  Company.clear();
  IsKey = false;
  Name.clear();
  Desc.clear();
  Size = 0;
  Required = false;
  ReadOnly = false;
  Min.clear();
  Max.clear();
  Table.clear();
  Publish = true;
  HasDefault = false;
  Update = 'Y';
  property_type_ = ptNone;
  value_list_.clear();
  default_.clear();
}

void TPropertyInfo::LoadFromXML(const std::string& xml) {
  Reset();
  xml::Document doc = ParseXMLDocument(xml);
  LoadFromNode(doc.DocumentElement());
}

void TPropertyInfo::LoadFromNode(const xml::Node& element) {
  Reset();
  if (!element) return;
  const size_t count = element.AttributeCount();
  // Attributes are applied in document order. Names differing only in letter case hit the same
  // branch, so the later one wins, except that ValueList pieces accumulate.
  for (size_t i = 0; i < count; ++i) {
    xml::Node attribute = element.Attribute(i);
    const std::string name = attribute.Name();
    const std::string value = attribute.Value();
    if (SameText(name, "ID")) {
      ID = value;
    } else if (SameText(name, "Name")) {
      Name = value;
    } else if (SameText(name, "Field")) {
      Field = value;
    } else if (SameText(name, "Type")) {
      SetPropertyType(PropertyTypeFromCode(value));
    } else if (SameText(name, "Size")) {
      Size = StrToInt(value);
    } else if (SameText(name, "Required")) {
      Required = IsYes(value);
    } else if (SameText(name, "Desc")) {
      Desc = value;
    } else if (SameText(name, "ReadOnly")) {
      ReadOnly = IsYes(value);
    } else if (SameText(name, "Min")) {
      Min = value;
    } else if (SameText(name, "Max")) {
      Max = value;
    } else if (SameText(name, "ValueList")) {
      // Pieces cut at ";"; an empty last piece is not added.
      std::string rest = value;
      // Each piece is trimmed, and empty pieces in the middle are kept: "A; B;;C;" gives "A", "B",
      // "" and "C".
      while (!rest.empty()) {
        size_t semicolon = codepage::Find(rest, ";");
        std::string piece;
        if (semicolon == std::string::npos) {
          piece = std::move(rest);
          // A moved-from string has an unspecified value; clearing it is what ends the loop.
          rest.clear();
        } else {
          piece = rest.substr(0, semicolon);
          rest.erase(0, semicolon + 1);
        }
        value_list_.push_back(Trim(piece));
      }
    } else if (SameText(name, "IsKey")) {
      IsKey = IsYes(value);
    } else if (SameText(name, "Table")) {
      Table = value;
    } else if (SameText(name, "Default")) {
      SetDefault(value);
      // Needed for Default="": SetDefault sees no change and leaves the flag alone, yet the
      // attribute was present.
      HasDefault = true;
    } else if (SameText(name, "Publish")) {
      // Opposite bias to the IsYes flags: anything except "N" or "n", even an empty value, keeps
      // the definition published.
      Publish = !SameText(value, "N");
    } else if (SameText(name, "Company")) {
      Company = value;
    } else if (SameText(name, "Update")) {
      Update = value.empty() ? 'Y' : value[0];
    }
  }
}

std::string TPropertyInfo::ToHelpXML(const std::string& sep) const {
  if (!Publish) return {};
  std::string joined;
  for (const std::string& value : value_list_) {
    if (joined.empty()) {
      joined = value;
    } else {
      joined += ';';
      joined += value;
    }
  }
  std::string row = ID;
  AppendColumn(row, sep, Name);
  AppendColumn(row, sep, PropertyTypeToCode(property_type_));
  AppendColumn(row, sep, std::to_string(Size));
  AppendColumn(row, sep, Required ? "Y" : "N");
  AppendColumn(row, sep, Desc);
  AppendColumn(row, sep, ReadOnly ? "N" : "Y");
  AppendColumn(row, sep, Min);
  AppendColumn(row, sep, Max);
  AppendColumn(row, sep, joined);
  AppendColumn(row, sep, default_);
  AppendColumn(row, sep, Field);
  return Wrap("Property", row);
}

// ---------------------------------------------------------------------------
// TPropertyInfoList

std::unique_ptr<TPropertyInfo> TPropertyInfoList::CreatePropertyInfo(TPropertyInfoList* collection) {
  return std::make_unique<TPropertyInfo>(collection);
}

TPropertyInfoList::TPropertyInfoList(TItemClass item_class) : ItemClass(item_class) {}

TPropertyInfo& TPropertyInfoList::Add() {
  // The item receives this list as its back pointer. Items live on the heap, so references handed
  // out survive growth of the vector and end with Clear or the list. ItemClass must return an
  // object, since the result is dereferenced at once.
  items_.push_back(ItemClass(this));
  return *items_.back();
}

TPropertyInfo& TPropertyInfoList::Items(int32_t index) const {
  // Checked while still signed, before a negative index could become a huge size_t.
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return *items_[static_cast<size_t>(index)];
}

TPropertyInfo* TPropertyInfoList::FindByField(const std::string& field) const {
  for (const auto& item : items_)
    if (SameText(item->Field, field)) return item.get();
  return nullptr;
}

void TPropertyInfoList::LoadFromFile(const std::string& file_name) {
  Clear();
  Env* env = Env::Default();
  if (!env->FileExists(file_name)) return;
  std::string text;
  if (!env->ReadFile(file_name, &text)) return;
  LoadFromDocument(ParseXMLDocument(text));
}

void TPropertyInfoList::LoadFromDocument(const xml::Document& doc) {
  Clear();
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  // The path needs a parent element, so a document whose root is itself the PropertyList does not
  // match here; LoadFromXML takes that form.
  xml::Node list = root.SelectSingleNode("//*/PropertyList");
  if (!list) return;
  LoadFromNode(list);
}

void TPropertyInfoList::LoadFromXML(const std::string& xml) {
  Clear();
  xml::Document doc = ParseXMLDocument(xml);
  // The root element is used as the list whatever its name.
  LoadFromNode(doc.DocumentElement());
}

void TPropertyInfoList::LoadFromNode(const xml::Node& property_list) {
  Clear();
  if (!property_list) return;
  for (const xml::Node& element : property_list.SelectNodes("Property")) {
    // Tested before Add, so a skipped definition leaves no blank item behind.
    if (FilterByCompany && !MatchesCompany(element)) continue;
    Add().LoadFromNode(element);
  }
}

bool TPropertyInfoList::MatchesCompany(const xml::Node& element) const {
  xml::Node company = element.Attribute("Company");
  if (!company) return true;
  const std::string value = company.Value();
  if (Trim(value).empty()) return true;
  return !Company.empty() && value == Company;
}

std::string TPropertyInfoList::GetHelpXML(const std::string& sep) const {
  static const char* const kTitles[] = {
      "属性名称", "类型",   "长度",     "是否必输", "描述信息", "可否更改",
      "起始值",   "截止值", "取值列表", "默认值",   "字段名",
  };
  std::string header = codepage::Local("属性标识");
  for (const char* title : kTitles) AppendColumn(header, sep, codepage::Local(title));
  std::string result = Wrap("PropertyDesc", header);
  for (const auto& item : items_) result += item->ToHelpXML(sep);
  return result;
}

// ---------------------------------------------------------------------------
// TObjectHelp

void TObjectHelp::LoadFromXML(const std::string& text) {
  xml::Document doc = ParseXMLDocument(text);
  LoadFromNode(doc.DocumentElement());
}

void TObjectHelp::LoadFromNode(const xml::Node& root) {
  if (!root) return;
  ID = GetAttributeText(root, "ID");
  Name = GetAttributeText(root, "Name");
  Desc = GetAttributeText(root, "Desc");
  // All four fields are assigned once a root exists, so nothing from an earlier load is mixed in.
  HelpInfo = SplitLines(GetChildText(root, "HelpInfo"));
}

}  // namespace shift
