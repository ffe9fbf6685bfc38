#include "pools/BufferPools.h"

#include <optional>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "platform/Database.h"
#include "platform/XmlCheck.h"
#include "support/XmlUtils.h"

namespace shift {

namespace {

// The first child element of `parent` named exactly `name`, or no node.
// Names are compared, not used as an XPath expression, so that a pool name
// can never select anything but its own element.
xml::Node FirstChildElement(const xml::Node& parent, const std::string& name) {
  if (name.empty()) return xml::Node();
  for (xml::Node child = parent.FirstChild(); child; child = child.NextSibling())
    if (child.Type() == xml::NodeType::Element && child.Name() == name) return child;
  return xml::Node();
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

}  // namespace

// Parsing a DOM-serialised element and serialising it again gives the same
// bytes, so such a section only has to be checked for well-formedness (with
// a streaming parse); the other sections are parsed with a placeholder
// element in place of each serialised one, and the serialised texts are put
// where their placeholders come out.
std::optional<std::string> JoinResponseSections(const std::vector<TResponseSection>& sections) {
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
      if (!xml::IsWellFormedElement(s.Text)) return std::nullopt;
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

  std::string out;
  size_t total = whole.size();
  for (const TResponseSection& s : sections)
    if (s.Serialised) total += s.Text.size();
  out.reserve(total);
  out.append(whole, 0, whole.size() - service.size() - 1);
  size_t from = 0;
  size_t index = 0;
  for (const TResponseSection& s : sections) {
    if (!s.Serialised) continue;
    std::string mark = stem + std::to_string(index++) + "/>";
    size_t at = service.find(mark, from);
    if (at == std::string::npos) return std::nullopt;
    out.append(service, from, at - from);
    out += s.Text;
    from = at + mark.size();
  }
  out.append(service, from, std::string::npos);
  out += '\n';
  return out;
}

std::string ServiceDocumentXML(const std::string& sections) {
  std::string text;
  text.reserve(sections.size() + 19);
  text += "<Service>";
  text += sections;
  text += "</Service>";
  return ParseXMLDocument(text).Xml();
}

// ---------------------------------------------------------------------------
// TBufferPool

void TBufferPool::ToXML(std::string& xml) {
  std::vector<TResponseSection> sections;
  sections.reserve(static_cast<size_t>(Pools.Count()) + 1);
  bool any_serialised = false;
  for (int i = 0; i < Pools.Count(); ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    TResponseSection s;
    s.Text = pool->GetXML();
    s.Serialised = IsSerialisedSection(*pool, s.Text);
    any_serialised = any_serialised || s.Serialised;
    sections.push_back(std::move(s));
  }
  sections.push_back(TResponseSection{GetExtraXML(), false});

  if (any_serialised) {
    if (std::optional<std::string> out = JoinResponseSections(sections)) {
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
  const int count = Pools.Count();
  for (int i = 0; i < count; ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    xml::Node section = FirstChildElement(root, pool->NodeName);
    if (section) pool->SetXML(section.Xml());
  }
  xml::Node extended = FirstChildElement(root, "ExtendedProperties");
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

bool TDataPool::WroteSerialisedElement(const std::string& xml) const {
  return serialised_size_ != std::string::npos && serialised_size_ == xml.size();
}

void TDataPool::ToXML(std::string& xml) {
  serialised_size_ = std::string::npos;
  if (DataSet == nullptr) {
    xml.clear();
    return;
  }
  DataSet->CheckBrowseMode();
  if (UseTempTable) {
    TDataController* controller =
        GlobleParams != nullptr ? GlobleParams->DataController.get() : nullptr;
    if (controller == nullptr) throw Exception("There is no data controller for the temporary table!");
    xml = controller->TempTableToXML(*DataSet, field_list_, TempTableOptions.Filter,
                                     TempTableOptions.OrderBy, "Data");
  } else if (!field_list_.empty()) {
    xml = TDataController::DataSetToXML(*DataSet, field_list_, false, "Data");
  } else {
    xml = TDataController::DataSetToXML(*DataSet, false, "Data");
  }
  if (!xml.empty()) serialised_size_ = xml.size();
}

void TDataPool::FromXML(const std::string& xml) {
  if (DataSet == nullptr) return;
  DataSet->CheckBrowseMode();
  // From the end: each deletion then moves nothing.
  while (!DataSet->IsEmpty()) {
    DataSet->Last();
    DataSet->Delete();
  }
  TDataController::XMLToDataSet(*DataSet, field_list_, xml);
}

}  // namespace shift
