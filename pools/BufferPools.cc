#include "pools/BufferPools.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>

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
class FirstChildElements {
 public:
  explicit FirstChildElements(const xml::Node& parent) {
    if (!SHIFT_FAST(SortedSections)) {
      for (xml::Node child = parent.FirstChild(); child; child = child.NextSibling())
        if (child.Type() == xml::NodeType::Element) map_.try_emplace(child.Name(), child);
      return;
    }
    // A request has a few sections: one list, sorted once, the first
    // element of each name kept.
    sorted_.reserve(16);
    for (xml::Node child = parent.FirstChild(); child; child = child.NextSibling())
      if (child.Type() == xml::NodeType::Element) sorted_.emplace_back(child.Name(), child);
    auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    if (sorted_.size() <= 32) {
      // Stable, and for a request's few sections without stable_sort's
      // buffer: each one moves behind the last one not greater.
      for (size_t i = 1; i < sorted_.size(); ++i) {
        Entry entry = std::move(sorted_[i]);
        size_t j = i;
        for (; j > 0 && less(entry, sorted_[j - 1]); --j) sorted_[j] = std::move(sorted_[j - 1]);
        sorted_[j] = std::move(entry);
      }
    } else {
      std::stable_sort(sorted_.begin(), sorted_.end(), less);
    }
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                              [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                  sorted_.end());
  }

  xml::Node Find(std::string_view name) const {
    if (!SHIFT_FAST(SortedSections)) {
      auto it = map_.find(std::string(name));
      return it == map_.end() ? xml::Node() : it->second;
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                               [](const Entry& e, std::string_view n) { return e.first < n; });
    return it == sorted_.end() || it->first != name ? xml::Node() : it->second;
  }

 private:
  using Entry = std::pair<std::string, xml::Node>;
  std::vector<Entry> sorted_;
  std::unordered_map<std::string, xml::Node> map_;
};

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
  largest->MovedTo = before.size();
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
  largest->MovedTo = before.size();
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

std::string TBufferPool::LendXML() {
  lending_ = SHIFT_FAST(LentRows) && !OnGetXML && !OnAfterGetXML;
  struct Done {
    bool& lending;
    ~Done() { lending = false; }
  } done{lending_};
  lent_ = TLent();
  try {
    return GetXML();
  } catch (...) {
    // The text that held the lent rows is gone.
    if (lent_.Pool != nullptr) lent_.Pool->LoseLentRows(std::current_exception());
    lent_ = TLent();
    throw;
  }
}

void TBufferPool::GiveBack(std::string&& xml) {
  const TLent lent = std::exchange(lent_, TLent());
  std::string text = std::move(xml);
  if (lent.Pool == nullptr || text.data() != lent.Text || text.size() != lent.Size) return;
  // The section may have gone from the list, and another pool may stand
  // where it stood: only a data pool of the list is asked, and it knows its
  // ticket.
  const int index = Pools.IndexOf(lent.Pool);
  if (index < 0 || &Pools.Items(index)->GetClass() != &TDataPool::ClassInfo()) return;
  lent.Pool->TakeBack(lent.Ticket, std::move(text), lent.At, lent.Length);
}

void TBufferPool::ToXML(std::string& xml) {
  // The data pools that lent their rows to this text: the section and the
  // ticket of each.
  struct Lender {
    size_t section;
    TDataPool* pool;
  };
  std::vector<Lender> lenders;
  std::vector<TResponseSection> sections;
  // Rows that stay in `sections` go back to their pools: on a failure, and
  // when they were copied into the text rather than moved.
  auto take_back_copied = [&](bool failed) {
    for (const Lender& l : lenders) {
      TResponseSection& s = sections[l.section];
      if (s.MovedTo != std::string::npos) {
        if (failed) l.pool->LoseLentRows(std::current_exception());
      } else if (s.Text.size() == l.pool->written_.Size) {
        l.pool->TakeBack(l.pool->lent_, std::move(s.Text), 0, l.pool->written_.Size);
      } else {
        // Moved, and lost with a result that could not be made.
        l.pool->LoseLentRows(std::current_exception());
      }
    }
  };
  const bool lending = lending_;
  if (lending) lent_ = TLent();
  try {
    sections.reserve(static_cast<size_t>(Pools.Count()) + 1);
    bool any_serialised = false;
    // Whether every section can be taken as it is, so that no DOM is needed.
    bool all_stable = true;
    for (int i = 0; i < Pools.Count(); ++i) {
      TBasePool* pool = Pools.Items(i);
      if (pool == nullptr) continue;
      TResponseSection s;
      pool->Params = Params;
      TDataPool* lender = nullptr;
      if (lending && &pool->GetClass() == &TDataPool::ClassInfo() && !pool->OnGetXML && !pool->OnAfterGetXML &&
          static_cast<TDataPool*>(pool)->lent_ == 0)
        lender = static_cast<TDataPool*>(pool);
      if (lender != nullptr) lender->lend_next_ = true;
      try {
        s.Text = pool->GetXML();
      } catch (...) {
        if (lender != nullptr) lender->lend_next_ = false;
        throw;
      }
      if (lender != nullptr) {
        lender->lend_next_ = false;
        if (lender->lent_ != 0) lenders.push_back(Lender{sections.size(), lender});
      }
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
    } else if (std::optional<std::string> out;
               SHIFT_FAST(SerialisedSections) && any_serialised &&
               (out = JoinResponseSectionsInPlace(sections)).has_value()) {
      xml = std::move(*out);
    } else {
      size_t size = 0;
      for (const TResponseSection& s : sections) size += s.Text.size();
      std::string joined;
      joined.reserve(size);
      for (const TResponseSection& s : sections) joined += s.Text;
      xml = ServiceDocumentXML(joined);
    }
  } catch (...) {
    take_back_copied(true);
    throw;
  }
  take_back_copied(false);
  // The rows that now stand in the text: their pool copies them from there
  // until the text comes back.
  for (const Lender& l : lenders) {
    const TResponseSection& s = sections[l.section];
    if (s.MovedTo == std::string::npos) continue;
    const size_t length = l.pool->written_.Size;
    l.pool->lent_text_ = std::string_view(xml).substr(s.MovedTo, length);
    lent_ = TLent{l.pool, l.pool->lent_, xml.data(), xml.size(), s.MovedTo, length};
  }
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
  const FirstChildElements sections(root);
  const int count = Pools.Count();
  for (int i = 0; i < count; ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    xml::Node section = sections.Find(pool->NodeName);
    if (!section) continue;
    pool->Params = Params;
    pool->SetNode(section);
  }
  xml::Node extended = sections.Find("ExtendedProperties");
  if (extended) ExtendedProperties = extended.Xml();
}

void TBufferPool::ReadSections(const xml::Node& root) {
  // One look at the children for all pools: the cost stays linear in the
  // sections however many pools there are.
  const FirstChildElements sections(root);
  const int count = Pools.Count();
  for (int i = 0; i < count; ++i) {
    TBasePool* pool = Pools.Items(i);
    if (pool == nullptr) continue;
    xml::Node section = sections.Find(pool->NodeName);
    if (!section) continue;
    pool->Params = Params;
    pool->SetXML(section.Xml());
  }
  xml::Node extended = sections.Find("ExtendedProperties");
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
  lent_ = 0;
  lent_text_ = std::string_view();
}

void TDataPool::ClearWrittenRows() {
  written_for_ = nullptr;
  written_ = TWrittenRows();
  lent_ = 0;
  lent_text_ = std::string_view();
}

std::string TDataPool::TakeRows(size_t slack) {
  std::vector<std::string>& parts = written_.Parts;
  std::string text;
  if (parts.size() == 1 && parts.front().capacity() >= written_.Size + slack) {
    text = std::move(parts.front());
  } else if (written_.Size > 0) {
    text.reserve(written_.Size + slack);
    for (std::string& part : parts) {
      text += part;
      // Each part goes as soon as it is copied.
      std::string().swap(part);
    }
  }
  parts.clear();
  return text;
}

void TDataPool::LoseLentRows(std::exception_ptr failure) {
  written_ = TWrittenRows();
  written_.Failure = std::move(failure);
  lent_ = 0;
  lent_text_ = std::string_view();
}

void TDataPool::TakeBack(uint64_t ticket, std::string&& text, size_t at, size_t length) {
  std::string rows = std::move(text);
  if (ticket == 0 || ticket != lent_ || at > rows.size() || rows.size() - at < length) return;
  rows.erase(0, at);
  rows.resize(length);
  written_.Parts.clear();
  written_.Parts.push_back(std::move(rows));
  lent_ = 0;
  lent_text_ = std::string_view();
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
    if (lent_ != 0) {
      // The rows stand in the text lent last, which is still alive.
      xml.reserve(lent_text_.size() + kSlack);
      xml.assign(lent_text_);
    } else if (lend_next_) {
      // Rows smaller than the room are copied into the document rather than
      // given room of their own: a block of that size for every small
      // response costs more than the copy.
      static std::atomic<uint64_t> tickets{0};
      xml = TakeRows(written_.Size >= kSlack ? kSlack : 0);
      lent_ = ++tickets;
    } else {
      xml = written_.Joined(kSlack);
    }
    if (!xml.empty()) {
      serialised_size_ = xml.size();
      well_formed_ = written_.WellFormed;
    }
    return;
  }
  const TRequestParams& params = RequestParams();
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
  TDataController::XMLToDataSet(*DataSet, field_list_, xml, RequestParams());
}

}  // namespace shift
