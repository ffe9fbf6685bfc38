#include "data/DataSetXml.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "data/DataController.h"
#include "platform/FastPath.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Xml.h"
#include "platform/XmlCheck.h"
#include "platform/XmlEscape.h"
#include "support/GatewayConfigU.h"
#include "support/Resources.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

namespace {

constexpr const char kStdd[] = "&stdd;";
// The row the writer asks the DOM to serialise in the frame; its place in
// the frame's text is where the records go.
constexpr std::string_view kRowMarker = "<Row Data=\"\"/>";
// A written row: its head and its tail.
constexpr std::string_view kRowHead = "<Row Data=\"";
constexpr std::string_view kRowTail = "\"/>";

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
  }
  return false;
}


// AppendValue with the separator passed in; values without the separator
// and without the escape are appended without a copy.
void AppendListValue(std::string& list, const std::string& separator, std::string_view value) {
  list += separator;
  bool plain = codepage::Find(value, kStdd) == std::string_view::npos &&
               (separator.empty() || codepage::Find(value, separator) == std::string_view::npos);
  if (plain)
    list.append(value);
  else
    list += EncodeSeparator(std::string(value), separator);
}

// The pieces of `text` at `separator` as GetPiece counts them: cut one after
// another from the front; no separator left means the rest is the last
// piece. An empty separator gives the whole text as the only piece.
std::vector<std::string_view> SplitPieces(std::string_view text, const std::string& separator) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = codepage::Find(text, separator, pos);
    if (hit == std::string_view::npos) {
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
}

std::string_view Trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return text.substr(b, e - b);
}

[[noreturn]] void RaiseInvalidNodeName() {
  throw Exception(LoadResString(TResString::NodeNameInvalid), -9009);
}

// AppendDomAttributeValue; true when what was appended is known to hold
// only characters that XML allows (see codepage::IsStableText).
bool AppendRowValue(std::string& out, std::string_view value) {
  // The DOM holds text as characters: what goes in is converted from the
  // system code page and what comes out is converted back, so a byte that
  // forms no character comes back as the DOM's replacement, and so does a
  // control character that XML cannot carry (NUL included). Text that is
  // known to survive the round trip skips the conversion.
  const bool stable = codepage::IsStableText(value);
  if (stable && !HasControlByte(value)) {
    AppendEscapedAttribute(out, value);
    return true;
  }
  std::string text = stable ? std::string(value) : codepage::FromUtf8(codepage::ToUtf8(value));
  for (char& c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') c = '?';
  }
  AppendEscapedAttribute(out, text);
  return stable || codepage::IsStableText(text);
}

// The element around the rows, as the DOM makes it for a node name and a
// "Field" attribute: without rows (`empty`) and with one empty "Row" in
// the place of the rows (`frame`, the row at `at`). Requests ask for the
// same element again and again, so the last one is kept.
struct Frame {
  std::string codepage, node_name, header;
  bool valid = false;
  std::string empty, frame;
  size_t at = 0;
  int empty_well_formed = -1, frame_well_formed = -1;  // -1: not checked yet

  bool Is(const std::string& node, const std::string& field) const {
    return valid && node_name == node && header == field && codepage == codepage::SystemCodePage();
  }
};

// The frame for `node_name` and `header`; null when the node name gives no
// element.
Frame* FrameFor(const std::string& node_name, const std::string& header) {
  thread_local Frame last;
  if (SHIFT_FAST(LastFrame) && last.Is(node_name, header)) return &last;
  last.valid = false;
  xml::Document doc = ParseXMLDocument("<" + node_name + "/>");
  xml::Node root = doc.DocumentElement();
  if (!root) return nullptr;
  xml::Node data_set_node = root.AppendChild(doc.CreateElement("DataSet"));
  data_set_node.SetAttribute("Field", header);
  last.empty = root.Xml();
  data_set_node.AppendChild(doc.CreateElement("Row")).SetAttribute("Data", "");
  last.frame = root.Xml();
  last.at = last.frame.find(kRowMarker);
  if (last.at == std::string::npos) throw EXmlError("Unexpected serialisation of the data set frame");
  last.codepage = codepage::SystemCodePage();
  last.node_name = node_name;
  last.header = header;
  last.empty_well_formed = last.frame_well_formed = -1;
  last.valid = true;
  return &last;
}

bool CheckedOnce(int& known, const std::string& text) {
  if (known < 0) known = xml::IsWellFormedElement(text) ? 1 : 0;
  return known == 1;
}

// The one-pass writer of a record's values into the "Data" attribute of its
// row: the separator's escape, the XML escapes, control bytes and the
// check that the text survives the DOM's round trip in one walk over each
// value. It gives up (false) where that walk cannot know the answer (a
// value holding the escape "&stdd;" itself, which is an error, a
// character that may not survive the round trip); the caller then writes
// the record the plain way, so the bytes are the same either way.
class RowWriter {
 public:
  explicit RowWriter(const std::string& separator) : separator_(separator) {
    for (int b = 0; b < 0x20; ++b) kind_[b] = kControl;
    kind_[static_cast<unsigned char>('\t')] = kEscape;
    kind_[static_cast<unsigned char>('\n')] = kEscape;
    kind_[static_cast<unsigned char>('\r')] = kEscape;
    kind_[static_cast<unsigned char>('<')] = kEscape;
    kind_[static_cast<unsigned char>('>')] = kEscape;
    kind_[static_cast<unsigned char>('"')] = kEscape;
    kind_[static_cast<unsigned char>('&')] = kAmpersand;
    for (int b = 0x80; b < 0x100; ++b) kind_[b] = kHigh;
    // The separator between values, as the plain way writes it; a
    // separator that is not plain text (control bytes, characters that may
    // not survive the round trip, a cut double-byte character) leaves
    // every record to the plain way.
    usable_ = codepage::IsStableText(separator) && !HasControlByte(separator) && WholeCharacters(separator);
    if (!usable_) return;
    AppendEscapedAttribute(joint_, separator);
    if (!separator.empty()) {
      first_ = static_cast<unsigned char>(separator[0]);
      if (kind_[first_] == kPlain) {
        kind_[first_] = kSeparator;
        first_word_ = first_ * kOnes;
      }
    }
  }

  bool Usable() const { return usable_; }

  // Writes the separator before a value that is not the record's first.
  void Joint(std::string& out) const { out += joint_; }

  // Appends `value`; false (with `out` partly written) when the plain way
  // must write the record. `stable`: the value is known to pass
  // codepage::IsStableText.
  bool Value(std::string& out, std::string_view value, bool stable) const {
    if (value.empty()) return true;
    const char* p = value.data();
    const size_t n = value.size();
    bool high_seen = stable;
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
      // Plain bytes go eight at a time.
      if (SHIFT_FAST(PlainWords)) {
        while (i + 8 <= n && PlainWord(p + i)) i += 8;
        if (i == n) break;
      }
      const unsigned char b = static_cast<unsigned char>(p[i]);
      const uint8_t kind = kind_[b];
      if (kind == kPlain) {
        ++i;
        continue;
      }
      if (b == first_ && kind != kControl && MatchesAt(value, i, separator_)) {
        // A value holding "&stdd;" is an error the plain way reports.
        if (b == '&' && MatchesAt(value, i, kStdd)) return false;
        if (!high_seen && kind == kHigh) {
          if (!codepage::IsStableText(value)) return false;
          high_seen = true;
        }
        out.append(p + run, i - run);
        out += "&amp;stdd;";
        i += separator_.size();
        run = i;
        continue;
      }
      if (kind == kHigh) {
        if (!high_seen) {
          // Every character above ASCII must survive the round trip; the
          // table lookup of the code page answers for the whole value.
          if (!codepage::IsStableText(value)) return false;
          high_seen = true;
        }
        i += codepage::CharLength(value, i);
        continue;
      }
      if (kind == kSeparator) {
        // The separator's first byte, not followed by the rest of it.
        ++i;
        continue;
      }
      out.append(p + run, i - run);
      switch (kind) {
        case kControl:
          out += '?';
          break;
        case kAmpersand:
          if (MatchesAt(value, i, kStdd)) return false;
          out += xml::EscapeOf(b, xml::Escape::kAttribute);
          break;
        default:
          out += xml::EscapeOf(b, xml::Escape::kAttribute);
          break;
      }
      ++i;
      run = i;
    }
    out.append(p + run, n - run);
    return true;
  }

 private:
  enum : uint8_t { kPlain, kEscape, kAmpersand, kControl, kHigh, kSeparator };
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;

  // True when each of the eight bytes at `p` is plain: ASCII from 0x20 up,
  // none of < > " & and not the separator's first byte. (A borrow only
  // runs on from a byte that fails, so a byte that fails is never missed.)
  bool PlainWord(const char* p) const {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    if (((w | (w - 0x20 * kOnes)) & kHighs) != 0) return false;
    return (has_zero(w ^ ('<' * kOnes)) | has_zero(w ^ ('>' * kOnes)) | has_zero(w ^ ('"' * kOnes)) |
            has_zero(w ^ ('&' * kOnes)) | (first_word_ != 0 ? has_zero(w ^ first_word_) : 0)) == 0;
  }

  static bool MatchesAt(std::string_view value, size_t at, std::string_view what) {
    return what.size() <= value.size() - at && value.compare(at, what.size(), what) == 0;
  }
  static bool WholeCharacters(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      const size_t len = codepage::CharLength(text, i);
      if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80 && codepage::IsDoubleByte()) return false;
      i += len;
    }
    return true;
  }

  const std::string& separator_;
  std::array<uint8_t, 256> kind_{};
  std::string joint_;
  unsigned first_ = 256;  // no byte
  uint64_t first_word_ = 0;  // the first byte in every place, when it is otherwise plain
  bool usable_ = false;
};

// The records written before the writer reserves room for the whole text
// from what they took.
constexpr int kSampleRecords = 256;
// Room left after the text for the response document around it.
constexpr size_t kSlack = 64 * 1024;
// The size of the blocks of rows read as they come.
constexpr size_t kBlockBytes = 1024 * 1024;
// The largest response budget for which rows read as they come get room
// for the whole budget at once instead of blocks (State::reserved).
constexpr size_t kMaxReservedBytes = size_t{1} << 30;

}  // namespace

void AppendEscapedAttribute(std::string& out, std::string_view value) {
  xml::AppendEscaped(out, value, xml::Escape::kAttribute);
}

void AppendDomAttributeValue(std::string& out, std::string_view value) { AppendRowValue(out, value); }

TField* FindFieldDeep(const TDataSet& data_set, std::string_view name) {
  if (TField* field = data_set.FindField(name)) return field;
  for (int i = 0; i < data_set.FieldCount(); ++i) {
    TField& field = data_set.Fields(i);
    if (field.Kind() != fkDataSet || field.NestedDataSet() == nullptr) continue;
    if (TField* found = FindFieldDeep(*field.NestedDataSet(), name)) return found;
  }
  return nullptr;
}

void AppendValue(std::string& list, const std::string& separator, const std::string& value) {
  AppendListValue(list, separator, value);
}

void AppendSep(std::string& text, const std::string& separator, const std::string& item) {
  if (text.empty()) {
    text = item;
    return;
  }
  text += separator;
  text += item;
}

std::string TDataController::DataSetToXML(TDataSet& data_set,
                                          const std::vector<std::string>& field_list,
                                          bool all_fields, const std::string& node_name,
                                          const TRequestParams& params) {
  return DataSetToCheckedXML(data_set, field_list, all_fields, node_name, nullptr, params);
}

std::string DataSetToCheckedXML(TDataSet& data_set, const std::vector<std::string>& field_list,
                                bool all_fields, const std::string& node_name, bool* well_formed,
                                const TRequestParams& params) {
  if (well_formed != nullptr) *well_formed = false;
  if (node_name.empty()) RaiseInvalidNodeName();
  data_set.CheckBrowseMode();
  TDataSetXmlWriter writer(data_set, field_list, all_fields, node_name, well_formed != nullptr,
                           static_cast<size_t>(data_set.RecordCount()), params);
  if (!writer.HasFrame()) return std::string();
  if (!data_set.IsEmpty()) {
    data_set.First();
    while (!data_set.Eof()) {
      writer.Add();
      data_set.Next();
    }
  }
  return writer.Finish(well_formed);
}

// What the writer keeps between records.
struct TDataSetXmlWriter::State {
  std::string node_name, header;
  bool check = false;
  bool has_frame = false;
  // Expected records; 0 when unknown (rows read as they come).
  size_t records = 0;
  std::vector<const TField*> columns;
  // For rows read in place: each column's cell in the row, -1 for none;
  // and the cells of the row no column reads.
  std::vector<int> cells, unread;
  // Whether each column is a date-time, written with the picture.
  std::vector<char> dates;
  // Date-times repeat from record to record (a shift's date, a default
  // time), and formatting one through the picture costs far more than
  // copying a text: each date-time column remembers its last value and text.
  struct LastDate {
    bool valid = false;
    TDateTime value = 0;
    // Or the text the engine gave, when `text` was written from it.
    bool iso_valid = false;
    std::string iso;
    std::string text;
  };
  std::vector<LastDate> last_dates;
  std::string frame;
  size_t at = 0;
  bool frame_well_formed = false;
  bool rows_allowed = true;
  std::optional<RowWriter> writer;
  std::string separator, date_format;
  std::optional<TDatePicture> picture;  // date_format, read once for the request
  // The text written so far: `out`, then, for rows read as they come, the
  // full blocks after it and the block being written (`current`).
  std::string out;
  std::vector<std::string> blocks;
  std::string* current = nullptr;
  size_t written = 0;
  std::string record, scratch;
  // The response budget, and the bytes of the blocks already full.
  size_t budget = 0;
  size_t done = 0;
  // Rows read as they come that outgrew the first block went on in `out`,
  // given room for the whole budget: the text is then one part, which the
  // response can take over without a copy.
  bool reserved = false;

  // Raises EResponseTooLarge once the rows written are over the budget.
  void CheckBudget(size_t now) const {
    if (done + now > budget) RaiseResponseTooLarge(budget);
  }

  // The state of a new writer, with the room of its texts and lists kept.
  void Reset() {
    node_name.clear();
    header.clear();
    check = false;
    has_frame = false;
    records = 0;
    columns.clear();
    cells.clear();
    unread.clear();
    dates.clear();
    for (LastDate& last : last_dates) {
      last.valid = false;
      last.value = 0;
      last.iso_valid = false;
      last.iso.clear();
      last.text.clear();
    }
    frame.clear();
    at = 0;
    frame_well_formed = false;
    rows_allowed = true;
    writer.reset();
    separator.clear();
    date_format.clear();
    picture.reset();
    std::string().swap(out);
    blocks.clear();
    current = nullptr;
    written = 0;
    record.clear();
    scratch.clear();
    budget = 0;
    done = 0;
    reserved = false;
  }

  // True when the state's room is small enough to be kept for the next
  // writer of the thread.
  bool Small() const {
    constexpr size_t kKept = 64 * 1024;
    size_t room = header.capacity() + frame.capacity() + record.capacity() + scratch.capacity();
    for (const LastDate& last : last_dates) room += last.text.capacity() + last.iso.capacity();
    const size_t lists = cells.capacity() + unread.capacity() + dates.capacity();
    return room <= kKept && columns.capacity() <= 1024 && lists <= 4096 && last_dates.size() <= 1024 && blocks.empty();
  }

  // After a row written at the end of `text` (the current part): the budget
  // checked and room made for the rows to come.
  void Written(std::string& text) {
    // Checked once a row: the request's limits on columns, the separator and
    // the date picture bound one row to a few MB.
    CheckBudget(text.size());
    ++written;
    if (records > 0) {
      // Growing the text by doubling would hold the old and the new copy at
      // once; after a sample of records the rest is estimated and reserved
      // (room that is never written costs no memory).
      if (written == kSampleRecords && records > written) {
        const size_t rows_part = text.size() - at;
        const size_t estimate = rows_part / written * (records - written) * 9 / 8;
        text.reserve(text.size() + std::min(estimate, budget) + frame.size() + kSlack);
      }
    } else if (text.size() >= kBlockBytes && !reserved) {
      if (SHIFT_FAST(ReservedRows) && blocks.empty() && budget <= kMaxReservedBytes) {
        // Room for every row the budget allows, the end of the frame and
        // the response around it: room that is never written costs no
        // memory, and the text is not copied again (once, now, 1 MB).
        text.reserve(budget + frame.size() + 2 * kSlack);
        reserved = true;
        return;
      }
      // Rows whose number is not known go into blocks of their own, joined
      // once at the end: no block is ever copied into a larger one.
      done += text.size();
      blocks.emplace_back();
      blocks.back().reserve(kBlockBytes + kBlockBytes / 8);
      current = &blocks.back();
    }
  }

  const std::string& Date(size_t i, TDateTime value) {
    LastDate& last = last_dates[i];
    if (!last.valid || last.value != value) {
      last.iso_valid = false;
      last.text.clear();
      picture->Append(last.text, value);
      last.value = value;
      last.valid = true;
    }
    return last.text;
  }

  // A date-time the engine gave as `iso`: cut by position into the
  // picture's fields where the picture allows it, else read (`value`) and
  // written as Date writes it; the same text again is not written again.
  template <class Value>
  const std::string& IsoDate(size_t i, std::string_view iso, const Value& value) {
    LastDate& last = last_dates[i];
    if (last.iso_valid && last.iso == iso) return last.text;
    last.valid = last.iso_valid = false;
    // Kept first: reading the value may reuse the bytes `iso` views.
    last.iso.assign(iso);
    last.text.clear();
    if (!picture->AppendIso(last.text, last.iso)) {
      const TDateTime read = value();
      last.text.clear();
      picture->Append(last.text, read);
    }
    last.iso_valid = true;
    return last.text;
  }
};

int64_t ResponseBudget() {
  const int64_t configured = GatewayConfig->MaxResponseBytes;
  return configured > 0 ? configured : kDefaultMaxResponseBytes;
}

void RaiseResponseTooLarge(int64_t budget) {
  throw EResponseTooLarge("The response is larger than [Options] MaxResponseBytes of " + std::to_string(budget) +
                              " bytes",
                          -9020);
}

namespace {

// The state of the last writer of the thread, kept for the next one: a
// small response then makes its writer without allocating its lists and
// texts again.
std::unique_ptr<TDataSetXmlWriter::State>& SpareState() {
  thread_local std::unique_ptr<TDataSetXmlWriter::State> spare;
  return spare;
}

}  // namespace

std::unique_ptr<TDataSetXmlWriter::State> TDataSetXmlWriter::NewState() {
  std::unique_ptr<State>& spare = SpareState();
  if (SHIFT_FAST(KeptWriterState) && spare != nullptr) return std::move(spare);
  return std::make_unique<State>();
}

TDataSetXmlWriter::TDataSetXmlWriter(const TDataSet& data_set, const std::vector<std::string>& field_list,
                                     bool all_fields, const std::string& node_name, bool check,
                                     size_t records, const TRequestParams& params)
    : s_(NewState()) {
  State& s = *s_;
  if (node_name.empty()) RaiseInvalidNodeName();
  s.separator = params.Seperator;
  s.date_format = params.DateFormat;
  s.picture.emplace(s.date_format);
  s.budget = static_cast<size_t>(ResponseBudget());
  s.check = check;
  s.records = records;
  const std::string& separator = s.separator;
  s.columns.reserve(field_list.size());
  for (const std::string& name : field_list) {
    const TField* field = FindFieldDeep(data_set, name);
    s.columns.push_back(field != nullptr && (all_fields || field->Visible()) ? field : nullptr);
  }
  std::string& header = s.header;
  for (const TField* field : s.columns)
    AppendListValue(header, separator, field != nullptr ? std::string_view(field->FieldName()) : "");
  header.erase(0, std::min(separator.size(), header.size()));

  Frame* cached = FrameFor(node_name, header);
  if (cached == nullptr) return;
  s.has_frame = true;
  s.node_name = node_name;
  // The frame: the root and "DataSet" as the DOM writes them around one
  // empty "Row"; the records replace that row. The DOM put that row into
  // the content of "DataSet", so rows of characters that XML allows keep the
  // text well-formed exactly when the frame is.
  s.frame_well_formed = check && CheckedOnce(cached->frame_well_formed, cached->frame);
  s.frame = cached->frame;
  s.at = cached->at;
  s.last_dates.resize(s.columns.size());
  s.cells.reserve(s.columns.size());
  std::vector<bool> read(static_cast<size_t>(data_set.FieldCount()));
  for (const TField* field : s.columns) {
    const bool own = field != nullptr && &field->DataSet() == &data_set;
    s.cells.push_back(own ? field->Index() : -1);
    s.dates.push_back(field != nullptr && field->IsA(fkDateTime));
    if (own) read[static_cast<size_t>(field->Index())] = true;
  }
  for (size_t c = 0; c < read.size(); ++c)
    if (!read[c]) s.unread.push_back(static_cast<int>(c));
  s.writer.emplace(s.separator);
  s.out.reserve(s.frame.size() + 64);
  s.out.append(s.frame, 0, s.at);
  s.current = &s.out;
}

TDataSetXmlWriter::~TDataSetXmlWriter() {
  if (!SHIFT_FAST(KeptWriterState) || s_ == nullptr) return;
  std::unique_ptr<State>& spare = SpareState();
  if (spare != nullptr || !s_->Small()) return;
  s_->Reset();
  spare = std::move(s_);
}

bool TDataSetXmlWriter::HasFrame() const { return s_->has_frame; }

namespace {

// The values of the current record of the data set the writer was made
// for, read through its fields.
struct FieldValues {
  TDataSetXmlWriter::State& s;

  bool Present(size_t i) const { return s.columns[i] != nullptr; }
  std::string_view Value(size_t i, bool* stable) const {
    *stable = false;
    const TField* field = s.columns[i];
    if (s.dates[i]) return s.Date(i, field->AsDateTime());
    if (field->Kind() == fkString || field->Kind() == fkWideString || field->Kind() == fkMemo)
      return field->TextView();
    s.scratch.clear();
    field->AppendText(s.scratch);
    return s.scratch;
  }
};

// The values of a row read in place from the statement of the query the
// writer was made for: the same texts as its fields give.
struct RowValues {
  TDataSetXmlWriter::State& s;
  const TQueryRow& row;

  bool Present(size_t i) const { return s.cells[i] >= 0; }
  std::string_view Value(size_t i, bool* stable) const {
    const int c = s.cells[i];
    if (!s.dates[i]) return row.Text(c, s.scratch, stable);
    *stable = false;
    std::string_view iso;
    if (SHIFT_FAST(IsoDateCells) && row.DateTimeText(c, &iso)) return s.IsoDate(i, iso, [&] { return row.DateTime(c); });
    return s.Date(i, row.DateTime(c));
  }
};

template <class Values>
void WriteRecord(TDataSetXmlWriter::State& s, const Values& values) {
  std::string& out = *s.current;
  const std::string& separator = s.separator;
  const RowWriter& writer = *s.writer;
  out += kRowHead;
  const size_t row_start = out.size();
  bool written_fast = writer.Usable();
  for (size_t i = 0; written_fast && i < s.columns.size(); ++i) {
    if (i > 0) writer.Joint(out);
    if (!values.Present(i)) continue;
    bool stable = false;
    const std::string_view value = values.Value(i, &stable);
    written_fast = writer.Value(out, value, stable);
  }
  if (!written_fast) {
    out.resize(row_start - kRowHead.size());
    // The record's values, each written in place after its separator and
    // escaped only when it holds the separator or the escape itself.
    std::string& record = s.record;
    record.clear();
    for (size_t i = 0; i < s.columns.size(); ++i) {
      record += separator;
      if (!values.Present(i)) continue;
      const size_t start = record.size();
      bool stable = false;
      record += values.Value(i, &stable);
      std::string_view added = std::string_view(record).substr(start);
      if (codepage::Find(added, kStdd) != std::string_view::npos ||
          (!separator.empty() && codepage::Find(added, separator) != std::string_view::npos)) {
        std::string value(added);
        record.resize(start);
        record += EncodeSeparator(value, separator);
      }
    }
    out += kRowHead;
    if (!AppendRowValue(out, std::string_view(record).substr(std::min(separator.size(), record.size()))))
      s.rows_allowed = false;
  }
  out += kRowTail;
  s.Written(out);
}

}  // namespace

void TDataSetXmlWriter::Add() {
  if (!s_->has_frame) return;
  WriteRecord(*s_, FieldValues{*s_});
}

void TDataSetXmlWriter::Add(const TQueryRow& row) {
  if (!s_->has_frame) return;
  WriteRecord(*s_, RowValues{*s_, row});
  // The cells no column shows are read too, for the errors the query would
  // raise for them.
  for (int c : s_->unread) row.Read(c);
}

std::string TDataSetXmlWriter::Finish(bool* well_formed) {
  std::vector<std::string> parts = FinishParts(well_formed);
  if (parts.empty()) return std::string();
  if (parts.size() == 1) return std::move(parts.front());
  size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  std::string text;
  text.reserve(total);
  for (std::string& part : parts) {
    text += part;
    // Each part goes as soon as it is copied.
    std::string().swap(part);
  }
  return text;
}

std::vector<std::string> TDataSetXmlWriter::FinishParts(bool* well_formed) {
  State& s = *s_;
  std::vector<std::string> parts;
  if (well_formed != nullptr) *well_formed = false;
  if (!s.has_frame) return parts;
  if (s.written == 0) {
    Frame* cached = FrameFor(s.node_name, s.header);
    if (cached == nullptr) return parts;
    if (well_formed != nullptr) *well_formed = s.check && CheckedOnce(cached->empty_well_formed, cached->empty);
    parts.push_back(cached->empty);
    return parts;
  }
  if (well_formed != nullptr) *well_formed = s.rows_allowed && s.frame_well_formed;
  s.current->append(s.frame, s.at + kRowMarker.size(), std::string::npos);
  parts.reserve(1 + s.blocks.size());
  parts.push_back(std::move(s.out));
  for (std::string& block : s.blocks) parts.push_back(std::move(block));
  s.blocks.clear();
  s.current = nullptr;
  return parts;
}

std::string TDataController::DataSetToXML(TDataSet& data_set, bool all_fields,
                                          const std::string& node_name, const TRequestParams& params) {
  if (node_name.empty()) RaiseInvalidNodeName();
  data_set.CheckBrowseMode();
  std::vector<std::string> names;
  names.reserve(data_set.FieldCount());
  for (int i = 0; i < data_set.FieldCount(); ++i) names.push_back(data_set.Fields(i).FieldName());
  return DataSetToXML(data_set, names, all_fields, node_name, params);
}

void TDataController::XMLToDataSet(TDataSet& data_set, const std::vector<std::string>& field_list,
                                   const std::string& xml, const TRequestParams& params) {
  data_set.CheckBrowseMode();
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root || !root.HasChildNodes()) return;
  xml::Node field_attr = root.SelectSingleNode("DataSet/@Field");
  if (!field_attr) return;
  const std::string& separator = params.Seperator;

  std::vector<TField*> columns;
  bool any = false;
  std::string header = field_attr.Text();
  std::string_view rest = header;
  while (!rest.empty()) {
    std::string_view piece;
    size_t hit = separator.empty() ? std::string_view::npos : codepage::Find(rest, separator);
    if (hit == std::string_view::npos) {
      piece = rest;
      rest = std::string_view();
    } else {
      piece = rest.substr(0, hit);
      rest = rest.substr(hit + separator.size());
    }
    piece = Trimmed(piece);
    TField* field = data_set.FindField(piece);
    if (field != nullptr) {
      bool listed = false;
      for (const std::string& name : field_list)
        if (SameText(name, piece)) {
          listed = true;
          break;
        }
      if (!listed) field = nullptr;
    }
    any = any || field != nullptr;
    columns.push_back(field);
  }
  if (!any) return;

  for (const xml::Node& node : root.SelectNodes("DataSet/Row/@Data")) {
    const std::string text = node.Text();
    const std::vector<std::string_view> pieces = SplitPieces(text, separator);
    data_set.Append();
    try {
      for (size_t j = 0; j < columns.size(); ++j) {
        if (columns[j] == nullptr) continue;
        std::string_view piece = j < pieces.size() ? pieces[j] : std::string_view();
        columns[j]->SetAsString(DecodeSeparator(std::string(piece), separator));
      }
      data_set.Post();
    } catch (...) {
      // The record that failed is not left half filled in the data set.
      data_set.Cancel();
      throw;
    }
  }
}

void TDataController::XMLToDataSet(TDataSet& data_set, const std::string& xml, const TRequestParams& params) {
  XMLToDataSet(data_set, std::vector<std::string>(), xml, params);
}

}  // namespace shift
