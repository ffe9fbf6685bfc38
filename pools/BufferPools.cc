#include "pools/BufferPools.h"

#include <optional>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "data/DataController.h"
#include "data/DataSetXml.h"
#include "platform/FastPath.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/XmlCheck.h"
#include "pools/StrPools.h"
#include "support/XmlUtils.h"

namespace shift {

namespace {

// The first child element of `parent` of each name, made in one pass over
// the children. Names are compared, never used as an XPath expression, so
// that a pool name can select nothing but its own element.
std::unordered_map<std::string, xml::Node> FirstChildElements(const xml::Node& parent) {
  std::unordered_map<std::string, xml::Node> first;
  for (xml::Node child = parent.FirstChild(); child; child = child.NextSibling())
    if (child.Type() == xml::NodeType::Element) first.try_emplace(child.Name(), child);
  return first;
}

xml::Node Find(const std::unordered_map<std::string, xml::Node>& elements, const std::string& name) {
  auto it = elements.find(name);
  return it == elements.end() ? xml::Node() : it->second;
}

size_t CountOccurrences(const std::string& text, const std::string& pattern) {
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
    ++count;
  return count;
}

bool IsSerialisedSection(TBasePool& pool, const std::string& text) {
  if (&pool.GetClass() != &TDataPool::ClassInfo() || pool.OnGetXML || pool.OnAfterGetXML)
    return false;
  return static_cast<const TDataPool&>(pool).WroteSerialisedElement(text);
}

bool IsWellFormedSection(TBasePool& pool, const std::string& text) {
  return IsSerialisedSection(pool, text) && static_cast<const TDataPool&>(pool).WroteWellFormedElement(text);
}

// A text-node section that its pool wrote directly (TTextNodePool without
// handlers that could change the text).
bool IsStableTextSection(TBasePool& pool, const std::string& text) {
  if (typeid(pool) != typeid(TTextNodePool) || pool.OnGetXML || pool.OnAfterGetXML) return false;
  return static_cast<const TTextNodePool&>(pool).WroteStableElement(text);
}

// What every response document begins with, as the DOM writes it: the XML
// declaration and the document type declaration, each followed by a line
// feed. Made through the DOM once per thread and code page.
const std::string& ResponseProlog() {
  thread_local std::string codepage_name;
  thread_local std::string prolog;
  if (prolog.empty() || codepage_name != codepage::SystemCodePage()) {
    static constexpr std::string_view kRoot = "<Service/>\n";
    std::string whole = ParseXMLDocument("<Service/>").Xml();
    if (whole.size() < kRoot.size() || whole.compare(whole.size() - kRoot.size(), kRoot.size(), kRoot) != 0)
      throw Exception("The response document cannot be written");
    whole.resize(whole.size() - kRoot.size());
    prolog = std::move(whole);
    codepage_name = codepage::SystemCodePage();
  }
  return prolog;
}

// ServiceDocumentXML of the joined texts of sections that are each empty
// or one element that parsing and serialising give back unchanged (and
// well-formed): the prologue and the texts inside "Service", written
// without any parse. The largest text is moved into the result when it has
// room for the rest.
std::string WriteStableSections(std::vector<TResponseSection>& sections) {
  const std::string& prolog = ResponseProlog();
  TResponseSection* largest = nullptr;
  size_t total = prolog.size() + 21;
  for (TResponseSection& s : sections) {
    total += s.Text.size();
    if (largest == nullptr || s.Text.size() > largest->Text.size()) largest = &s;
  }
  if (largest == nullptr || largest->Text.empty()) return prolog + "<Service/>\n";
  if (largest->Text.capacity() < total) largest = nullptr;
  std::string before;
  std::string after;
  std::string* out = &before;
  if (largest == nullptr) before.reserve(total);
  before += prolog;
  before += "<Service>";
  for (TResponseSection& s : sections) {
    if (&s == largest)
      out = &after;
    else
      *out += s.Text;
  }
  *out += "</Service>\n";
  if (largest == nullptr) return before;
  std::string result = std::move(largest->Text);
  largest->Text.clear();
  result.insert(0, before);
  result += after;
  return result;
}

// JoinResponseSections; with `in_place`, the largest serialised text is
// moved into the result when it has room, once nothing can fail any more.
std::optional<std::string> Join(std::vector<TResponseSection>& sections, bool in_place);

}  // namespace

// Parsing a DOM-serialised element and serialising it again gives the same
// bytes, so such a section only has to be checked for well-formedness (with
// a streaming parse); the other sections are parsed with a placeholder
// element in place of each serialised one, and the serialised texts are put
// where their placeholders come out.
std::optional<std::string> JoinResponseSections(const std::vector<TResponseSection>& sections) {
  // Without in_place nothing in `sections` is changed.
  return Join(const_cast<std::vector<TResponseSection>&>(sections), false);
}

std::optional<std::string> JoinResponseSectionsInPlace(std::vector<TResponseSection>& sections) {
  return Join(sections, true);
}

namespace {

std::optional<std::string> Join(std::vector<TResponseSection>& sections, bool in_place) {
  // A placeholder stem that no other section contains.
  std::string stem;
  for (int k = 0;; ++k) {
    stem = "<ShiftSection" + std::to_string(k) + "x";
    bool used = false;
    for (const TResponseSection& s : sections)
      if (!s.Serialised && s.Text.find(stem) != std::string::npos) used = true;
    if (!used) break;
  }
  std::string small = "<Service>";
  size_t placeholders = 0;
  for (const TResponseSection& s : sections) {
    if (s.Serialised) {
      if (!s.WellFormed && !xml::IsWellFormedElement(s.Text)) return std::nullopt;
      small += stem + std::to_string(placeholders++) + "/>";
    } else {
      small += s.Text;
    }
  }
  small += "</Service>";
  if (CountOccurrences(small, stem) != placeholders) return std::nullopt;

  xml::Document doc = ParseXMLDocument(small);
  xml::Node root = doc.DocumentElement();
  if (!root) return std::nullopt;
  // Every placeholder must have come out as a child element of "Service",
  // in order: not inside a comment or another section's markup.
  size_t found = 0;
  for (xml::Node child = root.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == xml::NodeType::Element &&
        child.Name() == stem.substr(1) + std::to_string(found))
      ++found;
  }
  if (found != placeholders) return std::nullopt;
  std::string whole = doc.Xml();
  std::string service = root.Xml();
  // The document is its prologue, the root element and a line feed.
  if (whole.size() < service.size() + 1 ||
      whole.compare(whole.size() - service.size() - 1, service.size(), service) != 0 ||
      whole.back() != '\n' || CountOccurrences(service, stem) != placeholders)
    return std::nullopt;

  // Where each placeholder stands in the serialised "Service" element.
  std::vector<std::pair<size_t, size_t>> marks;  // position, length
  size_t from = 0;
  for (size_t index = 0; index < placeholders; ++index) {
    std::string mark = stem + std::to_string(index) + "/>";
    size_t at = service.find(mark, from);
    if (at == std::string::npos) return std::nullopt;
    marks.emplace_back(at, mark.size());
    from = at + mark.size();
  }

  // The serialised section whose text may become the result.
  TResponseSection* largest = nullptr;
  size_t total = whole.size();
  for (TResponseSection& s : sections) {
    if (!s.Serialised) continue;
    total += s.Text.size();
    if (largest == nullptr || s.Text.size() > largest->Text.size()) largest = &s;
  }
  if (!in_place || largest == nullptr || largest->Text.capacity() < total) largest = nullptr;

  // The text before the section that stays in place and the text after it
  // (all of it when none does).
  std::string before;
  std::string after;
  std::string* out = &before;
  if (largest == nullptr) before.reserve(total);
  out->append(whole, 0, whole.size() - service.size() - 1);
  from = 0;
  size_t index = 0;
  for (TResponseSection& s : sections) {
    if (!s.Serialised) continue;
    const auto [at, length] = marks[index++];
    out->append(service, from, at - from);
    if (&s == largest)
      out = &after;
    else
      *out += s.Text;
    from = at + length;
  }
  out->append(service, from, std::string::npos);
  *out += '\n';
  if (largest == nullptr) return before;
  std::string result = std::move(largest->Text);
  largest->Text.clear();
  result.insert(0, before);
  result += after;
  return result;
}

}  // namespace

std::string ServiceDocumentXML(const std::string& sections) {
  // The document depends on the texts and the code page alone, and a
  // response without a data section (Help, a failed request) tends to be
  // the same as the one before: the last small one is kept.
  struct Last {
    std::string codepage, sections, document;
    bool valid = false;
  };
  constexpr size_t kKeptSize = 64 * 1024;
  thread_local Last last;
  if (SHIFT_FAST(LastServiceDocument) && last.valid && last.sections == sections &&
      last.codepage == codepage::SystemCodePage())
    return last.document;
  std::string text;
  text.reserve(sections.size() + 19);
  text += "<Service>";
  text += sections;
  text += "</Service>";
  std::string document = ParseXMLDocument(text).Xml();
  if (sections.size() <= kKeptSize) {
    last.valid = false;
    last.codepage = codepage::SystemCodePage();
    last.sections = sections;
    last.document = document;
    last.valid = true;
  }
  return document;
}

// ---------------------------------------------------------------------------
// TBufferPool

void TBufferPool::ToXML(std::string& xml) {
  std::vector<TResponseSection> sections;
  sections.reserve(static_cast<size_t>(Pools.Count()) + 1);
  bool any_serialised = false;
  // Whether every section can be taken as it is, so that no DOM is needed.
  bool all_stable = true;
  for (int i = 0; i < Pools.Count(); ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    TResponseSection s;
    pool->Params = Params;
    s.Text = pool->GetXML();
    s.Serialised = IsSerialisedSection(*pool, s.Text);
    s.WellFormed = s.Serialised && IsWellFormedSection(*pool, s.Text);
    any_serialised = any_serialised || s.Serialised;
    if (!s.Serialised && IsStableTextSection(*pool, s.Text)) s.Serialised = s.WellFormed = true;
    all_stable = all_stable && (s.Text.empty() || s.WellFormed);
    sections.push_back(std::move(s));
  }
  sections.push_back(TResponseSection{GetExtraXML(), false});
  all_stable = all_stable && sections.back().Text.empty();

  if (SHIFT_FAST(StableSections) && all_stable) {
    xml = WriteStableSections(sections);
    return;
  }
  if (SHIFT_FAST(SerialisedSections) && any_serialised) {
    if (std::optional<std::string> out = JoinResponseSectionsInPlace(sections)) {
      xml = std::move(*out);
      return;
    }
  }
  size_t size = 0;
  for (const TResponseSection& s : sections) size += s.Text.size();
  std::string joined;
  joined.reserve(size);
  for (const TResponseSection& s : sections) joined += s.Text;
  xml = ServiceDocumentXML(joined);
}

void TBufferPool::FromXML(const std::string& xml) {
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  ReadSections(root, xml);
}

bool TBufferPool::SectionsReadFromTree(std::string_view text) {
  // A prefix declared above a section is left undeclared in the section's
  // text, and a document type can give elements names or values that its
  // text cannot carry (a character outside the code page): both read
  // differently from the text.
  return text.find("xmlns") == std::string_view::npos && text.find("<!DOCTYPE") == std::string_view::npos;
}

void TBufferPool::ReadSections(const xml::Node& root, std::string_view text) {
  if (!SHIFT_FAST(SectionsFromTree) || !SectionsReadFromTree(text)) {
    ReadSections(root);
    return;
  }
  const std::unordered_map<std::string, xml::Node> sections = FirstChildElements(root);
  const int count = Pools.Count();
  for (int i = 0; i < count; ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    xml::Node section = Find(sections, pool->NodeName);
    if (!section) continue;
    pool->Params = Params;
    pool->SetNode(section);
  }
  xml::Node extended = Find(sections, "ExtendedProperties");
  if (extended) ExtendedProperties = extended.Xml();
}

void TBufferPool::ReadSections(const xml::Node& root) {
  // One look at the children for all pools: the cost stays linear in the
  // sections however many pools there are.
  const std::unordered_map<std::string, xml::Node> sections = FirstChildElements(root);
  const int count = Pools.Count();
  for (int i = 0; i < count; ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    xml::Node section = Find(sections, pool->NodeName);
    if (!section) continue;
    pool->Params = Params;
    pool->SetXML(section.Xml());
  }
  xml::Node extended = Find(sections, "ExtendedProperties");
  if (extended) ExtendedProperties = extended.Xml();
}

void TBufferPool::Clear() {
  TBasePool::Clear();
  for (int i = 0; i < Pools.Count(); ++i)
    if (TBasePool* pool = Pools.Items(i)) pool->Clear();
  ExtendedProperties.clear();
}

TOperateError& TBufferPool::GetError() { RaiseNotImplemented("GetError"); }

std::string TBufferPool::GetExtraXML() { return std::string(); }

// ---------------------------------------------------------------------------
// TDataPool

void TDataPool::SetFieldList(const std::vector<std::string>& list) {
  if (list != field_list_) field_list_ = list;
}

void TDataPool::SetWrittenRows(const TDataSet* data_set, TWrittenRows rows) {
  written_for_ = data_set;
  written_ = std::move(rows);
}

void TDataPool::ClearWrittenRows() {
  written_for_ = nullptr;
  written_ = TWrittenRows();
}

bool TDataPool::WroteSerialisedElement(const std::string& xml) const {
  return serialised_size_ != std::string::npos && serialised_size_ == xml.size();
}

bool TDataPool::WroteWellFormedElement(const std::string& xml) const {
  return well_formed_ && WroteSerialisedElement(xml);
}

void TDataPool::ToXML(std::string& xml) {
  serialised_size_ = std::string::npos;
  well_formed_ = false;
  if (DataSet == nullptr || (written_for_ != nullptr && written_for_ != DataSet)) ClearWrittenRows();
  if (DataSet == nullptr) {
    xml.clear();
    return;
  }
  DataSet->CheckBrowseMode();
  if (written_for_ != nullptr) {
    if (written_.Failure != nullptr) std::rethrow_exception(written_.Failure);
    // Room for the response document around the text, which the buffer
    // pool then builds in place.
    constexpr size_t kSlack = 64 * 1024;
    xml = written_.Joined(kSlack);
    if (!xml.empty()) {
      serialised_size_ = xml.size();
      well_formed_ = written_.WellFormed;
    }
    return;
  }
  static const TRequestParams kNone;
  const TRequestParams& params = Params != nullptr ? *Params : kNone;
  if (UseTempTable) {
    if (Controller == nullptr) throw Exception("There is no data controller for the temporary table!");
    xml = Controller->TempTableToXML(*DataSet, field_list_, TempTableOptions.Filter, TempTableOptions.OrderBy,
                                     "Data", params);
  } else if (!field_list_.empty()) {
    xml = DataSetToCheckedXML(*DataSet, field_list_, false, "Data", &well_formed_, params);
  } else {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(DataSet->FieldCount()));
    for (int i = 0; i < DataSet->FieldCount(); ++i) names.push_back(DataSet->Fields(i).FieldName());
    xml = DataSetToCheckedXML(*DataSet, names, false, "Data", &well_formed_, params);
  }
  if (!xml.empty()) serialised_size_ = xml.size();
}

void TDataPool::FromXML(const std::string& xml) {
  if (DataSet == nullptr) return;
  // The rows written while the statement was read are the data set's
  // records too: they go with them.
  ClearWrittenRows();
  DataSet->CheckBrowseMode();
  // From the end: each deletion then moves nothing.
  while (!DataSet->IsEmpty()) {
    DataSet->Last();
    DataSet->Delete();
  }
  static const TRequestParams kNone;
  TDataController::XMLToDataSet(*DataSet, field_list_, xml, Params != nullptr ? *Params : kNone);
}

}  // namespace shift
