// The in-memory data set and its fields.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/CodePage.h"
#include "platform/DataSetStore.h"
#include "platform/DateTime.h"
#include "platform/drivers/Sql.h"

namespace shift {

// ---------------------------------------------------------------- field kinds

TFieldKind ParentFieldKind(TFieldKind kind) {
  // Gives the next more general kind, such as fkAutoInc to fkInteger or fkMemo to fkBlob. The
  // hierarchy is one level deep.
  switch (kind) {
    case fkWideString: return fkString;
    case fkSmallint:
    case fkWord:
    case fkAutoInc: return fkInteger;
    case fkCurrency: return fkFloat;
    case fkDate:
    case fkTime: return fkDateTime;
    case fkMemo:
    case fkGraphic: return fkBlob;
    // A root kind is its own parent. FieldKindIsA relies on this to know when to stop climbing.
    default: return kind;
  }
}

// Climbs from `kind` through its parents until it meets `ancestor` or a root. A kind counts as its
// own ancestor, so fkDate is an fkDateTime and also an fkDate, but fkDateTime is not an fkDate.
bool FieldKindIsA(TFieldKind kind, TFieldKind ancestor) {
  for (;;) {
    if (kind == ancestor) return true;
    TFieldKind parent = ParentFieldKind(kind);
    if (parent == kind) return false;
    kind = parent;
  }
}

const char* FieldClassName(TFieldKind kind) {
  switch (kind) {
    case fkString: return "TStringField";
    case fkWideString: return "TWideStringField";
    case fkSmallint: return "TSmallintField";
    case fkInteger: return "TIntegerField";
    case fkWord: return "TWordField";
    case fkAutoInc: return "TAutoIncField";
    case fkLargeint: return "TLargeintField";
    case fkFloat: return "TFloatField";
    case fkCurrency: return "TCurrencyField";
    case fkBCD: return "TBCDField";
    case fkBoolean: return "TBooleanField";
    case fkDate: return "TDateField";
    case fkTime: return "TTimeField";
    case fkDateTime: return "TDateTimeField";
    case fkBlob: return "TBlobField";
    case fkMemo: return "TMemoField";
    case fkGraphic: return "TGraphicField";
    case fkBytes: return "TBytesField";
    case fkDataSet: return "TDataSetField";
  }
  return "TField";
}

// Decides which of the Store accessors may touch a cell of this kind. Reading a cell through
// another accessor would reinterpret its 8 bytes, for example taking an arena handle for a number.
CellStorage StorageOf(TFieldKind kind) {
  switch (kind) {
    case fkString:
    case fkWideString:
    case fkMemo:
    case fkBlob:
    case fkGraphic:
    case fkBytes: return CellStorage::kText;
    case fkSmallint:
    case fkInteger:
    case fkWord:
    case fkAutoInc:
    case fkLargeint:
    case fkBoolean: return CellStorage::kInt;
    case fkFloat:
    case fkCurrency:
    case fkBCD:
    case fkDate:
    case fkTime:
    case fkDateTime: return CellStorage::kFloat;
    // A nested data set lives in the field object itself, so its cell in the row is never given a
    // value.
    case fkDataSet: return CellStorage::kNone;
  }
  return CellStorage::kNone;
}

// ---------------------------------------------------------------- storage

uint64_t Arena::Add(std::string_view bytes) {
  // Ten bytes hold a 64-bit length at 7 bits per byte.
  unsigned char prefix[10];
  size_t prefix_length = 0;
  uint64_t length = bytes.size();
  while (length >= 0x80) {
    // The low 7 bits go first and the high bit means that more follow. A length of 300 becomes
    // 0xAC 0x02: 300 & 0x7F is 0x2C, plus the flag, and then 300 >> 7 is 2.
    prefix[prefix_length++] = static_cast<unsigned char>(length | 0x80);
    length >>= 7;
  }
  prefix[prefix_length++] = static_cast<unsigned char>(length);
  size_t need = prefix_length + bytes.size();
  size_t chunk;
  size_t offset;
  // The limit is 64 KB, prefix included. Without it, a big text could make the arena abandon much
  // of a partly filled current chunk.
  if (need > kChunkSize / 4) {
    // A large text gets a chunk of its own; small ones keep filling the
    // current chunk.
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(need), need});
    capacity_ += need;
    chunk = chunks_.size() - 1;
    offset = 0;
  } else {
    // The tail of the previous chunk is given up when the text does not fit, as a text cannot span
    // two chunks.
    if (current_ == SIZE_MAX || used_ + need > chunks_[current_].size) {
      // A text may need more than the planned size: with next_size_ at 4096, a need of 10000 gets
      // a chunk of exactly 10000 bytes, and the next planned size is 8192.
      const size_t size = std::max(next_size_, need);
      chunks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
      capacity_ += size;
      current_ = chunks_.size() - 1;
      used_ = 0;
      next_size_ = std::min(next_size_ * 2, kChunkSize);
    }
    chunk = current_;
    offset = used_;
    used_ += need;
  }
  // The chunk number has 24 bits in the handle. A larger one would lose its high bits in the shift
  // and point into another chunk.
  if (chunk >= (size_t{1} << 24)) throw EDatabaseError("The data set is too large");
  char* p = chunks_[chunk].data.get() + offset;
  std::memcpy(p, prefix, prefix_length);
  if (!bytes.empty()) std::memcpy(p + prefix_length, bytes.data(), bytes.size());
  return (static_cast<uint64_t>(chunk) << 40) | offset;
}

void Arena::Clear() {
  // No small text has been stored yet, so any chunks present are dedicated to large texts and none
  // is worth keeping.
  if (current_ == SIZE_MAX) {
    chunks_.clear();
    capacity_ = 0;
    return;
  }
  // The kept chunk is moved out before the list is cleared and comes back as chunk 0, so current_
  // must be renumbered with it. next_size_ keeps its value, so later chunks go on growing from
  // there.
  Chunk kept = std::move(chunks_[current_]);
  chunks_.clear();
  capacity_ = kept.size;
  chunks_.push_back(std::move(kept));
  current_ = 0;
  used_ = 0;
}

// A row takes one word per column plus one word of null bits for every 64 columns or part of them:
// 3 columns give a stride of 4, 65 columns give 67.
TDataSet::Store::Store(int column_count)
    : columns(column_count),
      stride(static_cast<size_t>(column_count) + (static_cast<size_t>(column_count) + 63) / 64) {
  // A set without fields still gets one word per row, which also keeps the division below from
  // dividing by zero.
  if (stride == 0) stride = 1;
  // 32768 words are 256 KB. With a stride of 4 a block holds 8192 rows; a row wider than a block
  // gets a block to itself.
  rows_per_block = std::max<size_t>(1, 32768 / stride);
}

size_t TDataSet::Store::AddRow() {
  // Row numbers are kept as uint32_t in the order list and in the filtered list, so the count must
  // stay within that range.
  if (rows >= std::numeric_limits<uint32_t>::max()) throw EDatabaseError("The data set is too large");
  // A block is added just before its first row is needed. With 3 columns that happens at rows 0,
  // 64 and 8256 (64 + 8192). Row() uses the same arithmetic, so the two must change together.
  if (rows == 0)
    blocks.push_back(std::make_unique_for_overwrite<uint64_t[]>(kFirstBlockRows * stride));
  else if (rows >= kFirstBlockRows && (rows - kFirstBlockRows) % rows_per_block == 0)
    blocks.push_back(std::make_unique_for_overwrite<uint64_t[]>(rows_per_block * stride));
  // Blocks are allocated without initialization, so the row has to be cleared before anything
  // reads its null bits.
  ClearRow(Row(rows));
  return rows++;
}

// Zeroes the cells and sets every null bit, including the unused bits past the last column. A zero
// cell is not a valid text handle by itself, so readers must test the null bit before using Text.
void TDataSet::Store::ClearRow(uint64_t* row) const {
  std::memset(row, 0, static_cast<size_t>(columns) * sizeof(uint64_t));
  for (size_t w = static_cast<size_t>(columns); w < stride; ++w) row[w] = ~uint64_t{0};
}

size_t TDataSet::Store::MemoryUsage() const {
  // Counts whole blocks as allocated, not just the rows in use, because the figure is about memory
  // held.
  const size_t block_rows =
      blocks.empty() ? 0 : kFirstBlockRows + (blocks.size() - 1) * rows_per_block;
  return block_rows * stride * sizeof(uint64_t) + arena.Capacity() +
         order.capacity() * sizeof(uint32_t) + blocks.capacity() * sizeof(blocks[0]);
}

// ---------------------------------------------------------------- texts

namespace {

const std::string kEmpty;

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view CutBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t i = 0;
  while (i < text.size()) {
    // Walks from the start because a character boundary cannot be found by looking at the cut
    // position alone. With two-byte characters and a limit of 5, the cut falls after 4 bytes.
    size_t len = codepage::CharLength(text, i);
    if (i + len > limit) break;
    i += len;
  }
  return text.substr(0, i);
}

// The first `limit` characters of `text`.
std::string_view CutChars(std::string_view text, size_t limit) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < limit; ++n) i += codepage::CharLength(text, i);
  // The last step may run past the end if the text stops inside a character, hence the min.
  return text.substr(0, std::min(i, text.size()));
}

// Accepts true, false, 1 and 0, ignoring case and surrounding blanks or control characters. On
// failure `value` is left untouched, so callers must look at the result.
bool ParseBoolean(std::string_view text, bool* value) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  std::string_view t = text.substr(b, e - b);
  if (db::SameText(t, "true") || t == "1") {
    *value = true;
    return true;
  }
  if (db::SameText(t, "false") || t == "0") {
    *value = false;
    return true;
  }
  return false;
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// FloatToStr, with a fast path for whole numbers of up to 15 digits, which
// general format writes as plain integers.
void AppendFloat(std::string& out, double value) {
  // NaN fails the first comparison and infinities fail the second, so the cast below sees only
  // values that fit in an int64_t. Negative zero comes out as "0".
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    AppendInt(out, static_cast<int64_t>(value));
    return;
  }
  AppendFloatToStr(out, value);
}

std::string FormatDateCell(TFieldKind kind, double value) {
  const TFormatSettings& fs = FormatSettings();
  if (kind == fkDate) return FormatDateTime(fs.ShortDateFormat, value);
  if (kind == fkTime) return FormatDateTime(fs.LongTimeFormat, value);
  return FormatDateTime("c", value);
}

[[noreturn]] void RaiseNotEditing() { throw EDatabaseError("Dataset not in edit or insert mode"); }

}  // namespace

// Any nonzero integer in a Boolean cell reads as "True".
void AppendIntCellText(TFieldKind kind, int64_t value, std::string& out) {
  if (kind == fkBoolean) out.append(value != 0 ? "True" : "False");
  else AppendInt(out, value);
}

void AppendFloatCellText(TFieldKind kind, double value, std::string& out) {
  if (FieldKindIsA(kind, fkDateTime)) out.append(FormatDateCell(kind, value));
  else AppendFloat(out, value);
}

void AppendCellText(const TField& field, const TDataSet::Store& store, const uint64_t* row, std::string& out) {
  int c = field.Index();
  // The null test comes before any cell access, since a null text cell may hold a handle into an
  // arena that has no chunks.
  if (row == nullptr || store.IsNull(row, c)) return;
  TFieldKind kind = field.Kind();
  switch (StorageOf(kind)) {
    case CellStorage::kText: out.append(store.Text(row, c)); return;
    case CellStorage::kInt: AppendIntCellText(kind, TDataSet::Store::Int(row, c), out); return;
    case CellStorage::kFloat: AppendFloatCellText(kind, TDataSet::Store::Float(row, c), out); return;
    case CellStorage::kNone: return;
  }
}

// ---------------------------------------------------------------- TField

TField::TField(TDataSet* owner, std::string name, TFieldKind kind, int size, int index)
    : owner_(owner), name_(std::move(name)), kind_(kind), size_(size), index_(index) {
  // The nested set belongs to the field and is destroyed with it.
  if (kind == fkDataSet) nested_ = std::make_unique<TDataSet>();
}

bool TField::IsNull() const {
  const uint64_t* row = owner_->CurrentRow();
  // The order of the tests matters: a closed set has no current row, so the check on `row` must
  // come before store_ is dereferenced. A nested data set field always reports null.
  return row == nullptr || kind_ == fkDataSet || owner_->store_->IsNull(row, index_);
}

void TField::Clear() {
  uint64_t* row = owner_->EditRow();
  // Sets just the null bit. The old value stays in the cell, which is why the getters go through
  // IsNull first.
  owner_->store_->SetNull(row, index_, true);
  owner_->modified_ = true;
}

TVariant TField::AsVariant() const {
  if (IsNull()) return TVariant();
  const uint64_t* row = owner_->CurrentRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kText: return TVariant(owner_->store_->Text(row, index_));
    // Booleans and date-times share their storage with plain numbers, so the kind has to be
    // consulted to give the variant the right type.
    case CellStorage::kInt:
      if (kind_ == fkBoolean) return TVariant(TDataSet::Store::Int(row, index_) != 0);
      return TVariant(TDataSet::Store::Int(row, index_));
    case CellStorage::kFloat:
      if (IsA(fkDateTime)) return TVariant::FromDateTime(TDataSet::Store::Float(row, index_));
      return TVariant(TDataSet::Store::Float(row, index_));
    case CellStorage::kNone: break;
  }
  return TVariant();
}

std::string TField::AsString() const {
  std::string out;
  AppendText(out);
  return out;
}

// A null field, a closed set or a set without a current record appends nothing, so AsString
// returns an empty text for them.
void TField::AppendText(std::string& out) const {
  if (owner_->store_ == nullptr) return;
  AppendCellText(*this, *owner_->store_, owner_->CurrentRow(), out);
}

// Returns a view into the arena without copying. It stays valid while the text's chunk lives, so
// closing the set or starting over with OnlyRecord ends it. Kinds not stored as text give an empty
// view.
std::string_view TField::TextView() const {
  if (StorageOf(kind_) != CellStorage::kText || IsNull()) return {};
  return owner_->store_->Text(owner_->CurrentRow(), index_);
}

void TField::SetAsString(std::string_view text) {
  // Called for its state check, so that a set not being edited raises that error before any
  // conversion of the text is tried.
  owner_->EditRow();
  StoreFromText(text);
}

// Cuts the text to the field's size and adds it to the arena; the edit row gets the new handle.
// Replaced text stays in the arena, so repeated edits make it grow until it is cleared or the
// store is dropped.
void TField::StoreText(std::string_view text) {
  uint64_t* row = owner_->EditRow();
  std::string_view value = text;
  if (size_ > 0) {
    // The size counts characters for a wide string and bytes for fkString and fkBytes. With size
    // 5, three two-byte characters are kept whole in the former, while the latter keep two of
    // them.
    if (kind_ == fkWideString) value = CutChars(text, static_cast<size_t>(size_));
    else if (kind_ == fkString || kind_ == fkBytes) value = CutBytes(text, static_cast<size_t>(size_));
  }
  owner_->store_->SetText(row, index_, value);
  owner_->modified_ = true;
}

void TField::StoreFromText(std::string_view text) {
  CellStorage storage = StorageOf(kind_);
  if (storage == CellStorage::kText) {
    StoreText(text);
    return;
  }
  if (storage == CellStorage::kNone) throw EDatabaseError("Cannot assign a value to the field '" + name_ + "'");
  // Empty text means null for numbers, Booleans and date-times. Text kinds returned earlier and
  // keep it as an empty, non-null value.
  if (text.empty()) {
    Clear();
    return;
  }
  if (kind_ == fkBoolean) {
    bool value = false;
    if (!ParseBoolean(text, &value)) throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
    SetAsBoolean(value);
  } else if (storage == CellStorage::kInt) {
    SetAsInteger(StrToInt64(text));
  } else if (IsA(fkDateTime)) {
    SetAsDateTime(StrToDateTime(text));
  } else {
    SetAsFloat(StrToFloat(text));
  }
}

void TField::SetAsVariant(const TVariant& value) {
  owner_->EditRow();
  switch (value.kind()) {
    case TVariant::vkNull: Clear(); return;
    case TVariant::vkText: StoreFromText(value.AsText()); return;
    case TVariant::vkBool: SetAsBoolean(value.AsBool()); return;
    case TVariant::vkInt: SetAsInteger(value.AsInt64()); return;
    case TVariant::vkFloat: SetAsFloat(value.AsFloat()); return;
    case TVariant::vkDateTime: SetAsDateTime(value.AsDateTime()); return;
  }
}

TDateTime TField::AsDateTime() const {
  if (IsNull()) return 0.0;
  const uint64_t* row = owner_->CurrentRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kFloat: return TDataSet::Store::Float(row, index_);
    case CellStorage::kInt: return static_cast<double>(TDataSet::Store::Int(row, index_));
    case CellStorage::kText: {
      std::string_view text = owner_->store_->Text(row, index_);
      return text.empty() ? 0.0 : StrToDateTime(text);
    }
    case CellStorage::kNone: break;
  }
  return 0.0;
}

double TField::AsFloat() const {
  if (IsNull()) return 0.0;
  const uint64_t* row = owner_->CurrentRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kFloat: return TDataSet::Store::Float(row, index_);
    case CellStorage::kInt: return static_cast<double>(TDataSet::Store::Int(row, index_));
    case CellStorage::kText: {
      std::string_view text = owner_->store_->Text(row, index_);
      return text.empty() ? 0.0 : StrToFloat(text);
    }
    case CellStorage::kNone: break;
  }
  return 0.0;
}

int64_t TField::AsLargeInt() const {
  if (IsNull()) return 0;
  const uint64_t* row = owner_->CurrentRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kInt: return TDataSet::Store::Int(row, index_);
    case CellStorage::kFloat: {
      double v = TDataSet::Store::Float(row, index_);
      // A date-time drops its time part, so 45000.75 gives 45000, while an ordinary number is
      // rounded with halves going away from zero: 2.5 gives 3 and -2.5 gives -3.
      return IsA(fkDateTime) ? static_cast<int64_t>(std::trunc(v)) : std::llround(v);
    }
    case CellStorage::kText: {
      std::string_view text = owner_->store_->Text(row, index_);
      return text.empty() ? 0 : StrToInt64(text);
    }
    case CellStorage::kNone: break;
  }
  return 0;
}

bool TField::AsBoolean() const {
  if (IsNull()) return false;
  const uint64_t* row = owner_->CurrentRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kInt: return TDataSet::Store::Int(row, index_) != 0;
    case CellStorage::kFloat: return TDataSet::Store::Float(row, index_) != 0.0;
    case CellStorage::kText: {
      bool value = false;
      std::string_view text = owner_->store_->Text(row, index_);
      // Empty text is not a Boolean and raises here, whereas the numeric getters turn it into 0.
      if (!ParseBoolean(text, &value))
        throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
      return value;
    }
    case CellStorage::kNone: break;
  }
  return false;
}

// The common end of the integer paths: text, Booleans and floats meant for integer cells arrive
// here, so the range check covers them all.
void TField::SetAsInteger(int64_t value) {
  uint64_t* row = owner_->EditRow();
  int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
  switch (kind_) {
    case fkSmallint: low = -32768; high = 32767; break;
    case fkWord: low = 0; high = 65535; break;
    case fkInteger:
    case fkAutoInc: low = std::numeric_limits<int32_t>::min(); high = std::numeric_limits<int32_t>::max(); break;
    // The other kinds keep the full int64_t range.
    default: break;
  }
  switch (StorageOf(kind_)) {
    case CellStorage::kInt:
      if (kind_ == fkBoolean) {
        value = value != 0 ? 1 : 0;
      } else if (value < low || value > high) {
        throw EConvertError(std::to_string(value) + " is not a valid value for field '" + name_ +
                            "'. The allowed range is " + std::to_string(low) + " to " + std::to_string(high));
      }
      owner_->store_->SetInt(row, index_, value);
      break;
    case CellStorage::kFloat: owner_->store_->SetFloat(row, index_, static_cast<double>(value)); break;
    case CellStorage::kText: {
      std::string text;
      AppendInt(text, value);
      StoreText(text);
      break;
    }
    case CellStorage::kNone: throw EDatabaseError("Cannot assign a value to the field '" + name_ + "'");
  }
  owner_->modified_ = true;
}

void TField::SetAsFloat(double value) {
  uint64_t* row = owner_->EditRow();
  switch (StorageOf(kind_)) {
    case CellStorage::kFloat:
      // A date keeps the whole days and a time the fraction without its sign: 45000.75 is stored
      // as 45000 in a date field and as 0.75 in a time field.
      if (kind_ == fkDate) value = std::trunc(value);
      else if (kind_ == fkTime) value = std::fabs(value - std::trunc(value));
      owner_->store_->SetFloat(row, index_, value);
      break;
    case CellStorage::kInt:
      // The limit lies just below 2^63, about 9.22e18, so llround gets a value it can represent.
      // The narrower range of the field's kind is checked in SetAsInteger.
      if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        throw EConvertError(FloatToStr(value) + " is not a valid value for field '" + name_ + "'");
      SetAsInteger(kind_ == fkBoolean ? (value != 0.0) : std::llround(value));
      break;
    case CellStorage::kText: StoreText(FloatToStr(value)); break;
    case CellStorage::kNone: throw EDatabaseError("Cannot assign a value to the field '" + name_ + "'");
  }
  owner_->modified_ = true;
}

void TField::SetAsDateTime(TDateTime value) {
  owner_->EditRow();
  if (StorageOf(kind_) == CellStorage::kText) {
    // A text field has no date kind of its own, so it receives the full date-time format.
    StoreText(FormatDateCell(IsA(fkDateTime) ? kind_ : fkDateTime, value));
    return;
  }
  if (kind_ == fkBoolean) throw EConvertError("A date-time is not a valid value for field '" + name_ + "'");
  SetAsFloat(value);
}

void TField::SetAsBoolean(bool value) {
  owner_->EditRow();
  if (StorageOf(kind_) == CellStorage::kText) {
    StoreText(value ? "True" : "False");
    return;
  }
  if (IsA(fkDateTime)) throw EConvertError("A Boolean is not a valid value for field '" + name_ + "'");
  SetAsInteger(value ? 1 : 0);
}

// ---------------------------------------------------------------- TDataSet

TDataSet::TDataSet() = default;
// Defined here because destroying store_ and filter_ needs the complete Store and TFilter types.
TDataSet::~TDataSet() = default;

void TDataSet::RaiseClosed() { throw EDatabaseError("Cannot perform this operation on a closed dataset"); }

void TDataSet::RequireActive() const {
  if (state_ == dsInactive) RaiseClosed();
}

TField& TDataSet::AddField(std::string name, TFieldKind kind, int size) {
  // The stride of the store and of the edit row follows the field count, so fields cannot be added
  // while records are in use.
  if (Active()) throw EDatabaseError("Cannot add a field to an open dataset");
  if (name.empty()) throw EDatabaseError("A field needs a name");
  if (FindField(name) != nullptr) throw EDatabaseError("Duplicate field name '" + name + "'");
  if (size < 0) size = 0;
  // A size has a meaning just for string kinds and fkBytes; for the rest it is reset to 0, which
  // StoreText takes as no limit.
  if (!(FieldKindIsA(kind, fkString) || kind == fkBytes)) size = 0;
  fields_.push_back(std::unique_ptr<TField>(new TField(this, std::move(name), kind, size, FieldCount())));
  return *fields_.back();
}

TField& TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return *fields_[static_cast<size_t>(index)];
}

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& field : fields_)
    if (db::SameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) throw EDatabaseError("Field '" + std::string(name) + "' not found");
  return *field;
}

void TDataSet::ClearFields() { fields_.clear(); }

void TDataSet::DoOpen() { BeginRecords(); }

void TDataSet::BeginRecords() { store_ = std::make_unique<Store>(FieldCount()); }
void TDataSet::DoClose() {}

void TDataSet::Open() {
  if (Active()) return;
  // Drops records left from before, so the test after DoOpen can tell whether DoOpen created a
  // store.
  store_.reset();
  try {
    DoOpen();
    // DoOpen may leave no store, or may add fields after creating one. Either way a new, empty
    // store with the right column count is made, and records loaded under another count are
    // discarded.
    if (store_ == nullptr || store_->columns != FieldCount()) BeginRecords();
    state_ = dsBrowse;
    // The edit buffer has the layout of a stored row, so CopyRow and the filter can work on both.
    edit_row_.assign(store_->stride, 0);
    if (filtered_) ApplyFilter();
  } catch (...) {
    state_ = dsBrowse;  // let Close run its full course
    Close();
    throw;
  }
  pos_ = 0;
  bof_ = true;
  eof_ = IsEmpty();
}

void TDataSet::Close() {
  // An inactive set can still own a store, for instance after VisitOnlyRecord, and then it has to
  // be cleaned up here too.
  if (state_ == dsInactive && store_ == nullptr) return;
  state_ = dsInactive;
  store_.reset();
  edit_row_.clear();
  filtered_rows_.clear();
  filter_applied_ = false;
  pos_ = 0;
  eof_ = bof_ = true;
  modified_ = false;
  DoClose();
}

// Returns row 0 for reuse, so that streaming many records one at a time does not add rows. It
// needs the store from BeginRecords, and it invalidates texts of the previous record.
size_t TDataSet::OnlyRecord() {
  if (store_->rows == 0) return NewRecord();
  store_->ClearRow(store_->Row(0));
  store_->arena.Clear();
  return 0;
}

void TDataSet::VisitOnlyRecord(const std::function<void()>& visit) {
  // The set looks open on its one record while `visit` reads it; no filter
  // and no edit is in play.
  state_ = dsBrowse;
  pos_ = 0;
  bof_ = eof_ = false;
  filter_applied_ = false;
  // A destructor does the reset, so the set looks closed again even when `visit` throws. The store
  // is left in place for the next OnlyRecord.
  struct Restore {
    TDataSet* set;
    ~Restore() {
      set->state_ = dsInactive;
      set->bof_ = set->eof_ = true;
    }
  } restore{this};
  visit();
}

// Adds the row to the storage and to the record order, but not to filtered_rows_; Post does that
// itself.
size_t TDataSet::NewRecord() {
  size_t row = store_->AddRow();
  store_->order.push_back(static_cast<uint32_t>(row));
  return row;
}

void TDataSet::StoreInt(size_t record, int column, int64_t value) {
  store_->SetInt(store_->Row(record), column, value);
}

void TDataSet::StoreFloat(size_t record, int column, double value) {
  store_->SetFloat(store_->Row(record), column, value);
}

void TDataSet::StoreBytes(size_t record, int column, std::string_view bytes) {
  store_->SetText(store_->Row(record), column, bytes);
}

// The row numbers that pos_ indexes: the filtered list while a filter is applied, otherwise the
// full order. The reference follows later inserts and deletes, so positions taken from it must not
// be kept across them.
const std::vector<uint32_t>& TDataSet::Visible() const {
  static const std::vector<uint32_t> kNone;
  if (store_ == nullptr) return kNone;
  return filter_applied_ ? filtered_rows_ : store_->order;
}

size_t TDataSet::VisibleCount() const { return Visible().size(); }

const uint64_t* TDataSet::CurrentRow() const {
  // While editing, reads see the edit buffer, so a field returns the value just assigned before it
  // is posted.
  if (state_ == dsEdit || state_ == dsInsert) return edit_row_.data();
  if (state_ == dsInactive) return nullptr;
  const std::vector<uint32_t>& rows = Visible();
  if (pos_ >= rows.size()) return nullptr;
  return store_->Row(rows[pos_]);
}

// The gate for all field writes: it raises unless the set is in edit or insert mode, and gives the
// buffer rather than the stored row.
uint64_t* TDataSet::EditRow() {
  RequireActive();
  if (state_ != dsEdit && state_ != dsInsert) RaiseNotEditing();
  return edit_row_.data();
}

int TDataSet::RecNo() const {
  if (state_ == dsInactive || state_ == dsInsert || IsEmpty()) return 0;
  return static_cast<int>(pos_) + 1;
}

void TDataSet::First() {
  CheckBrowseMode();
  pos_ = 0;
  bof_ = true;
  eof_ = IsEmpty();
}

void TDataSet::Next() {
  CheckBrowseMode();
  // On the last record the position stays and eof_ is set, so a loop that runs until eof_ handles
  // the last record once.
  if (pos_ + 1 < VisibleCount()) {
    ++pos_;
    bof_ = eof_ = false;
  } else {
    eof_ = true;
  }
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (pos_ > 0 && pos_ < VisibleCount()) {
    --pos_;
    bof_ = eof_ = false;
  } else {
    bof_ = true;
  }
}

void TDataSet::Last() {
  CheckBrowseMode();
  size_t count = VisibleCount();
  pos_ = count > 0 ? count - 1 : 0;
  eof_ = true;
  bof_ = count == 0;
}

void TDataSet::Edit() {
  RequireActive();
  // A second call keeps the buffer, and with it the assignments made so far.
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (IsEmpty()) {
    Append();
    return;
  }
  // Copies cells and handles, not the texts themselves. The arena never overwrites a text in place
  // during an edit, so the stored row still reads its old values.
  store_->CopyRow(edit_row_.data(), store_->Row(Visible()[pos_]));
  state_ = dsEdit;
  modified_ = false;
}

void TDataSet::Append() {
  CheckBrowseMode();
  // The position is not moved, so cancelling the insert returns to the record that was current
  // before.
  store_->ClearRow(edit_row_.data());
  state_ = dsInsert;
  modified_ = false;
}

void TDataSet::Post() {
  RequireActive();
  if (state_ != dsEdit && state_ != dsInsert) RaiseNotEditing();
  // Evaluated on the buffer before anything is stored, so an exception from the filter leaves the
  // records and the edit state as they were.
  bool matches = !filter_applied_ || RecordMatches(edit_row_.data());
  if (state_ == dsEdit) {
    uint32_t row = Visible()[pos_];
    store_->CopyRow(store_->Row(row), edit_row_.data());
    // The record no longer passes the filter and leaves the view, but it stays in the store's
    // order. pos_ then refers to the record that followed it.
    if (!matches) filtered_rows_.erase(filtered_rows_.begin() + static_cast<ptrdiff_t>(pos_));
  } else {
    size_t row = NewRecord();
    store_->CopyRow(store_->Row(row), edit_row_.data());
    if (filter_applied_ && matches) filtered_rows_.push_back(static_cast<uint32_t>(row));
    // A new record that fails the filter is stored but not shown, and the position stays where it
    // was.
    if (matches) pos_ = VisibleCount() - 1;
  }
  state_ = dsBrowse;
  modified_ = false;
  size_t count = VisibleCount();
  // Steps back when the last visible record has left the view: pos_ 2 with 2 records remaining
  // becomes 1.
  if (pos_ >= count) pos_ = count > 0 ? count - 1 : 0;
  bof_ = eof_ = count == 0;
}

void TDataSet::Cancel() {
  if (state_ == dsEdit || state_ == dsInsert) {
    state_ = dsBrowse;
    modified_ = false;
  }
}

void TDataSet::Delete() {
  RequireActive();
  // A record being inserted is not in the store yet, so deleting it just abandons the buffer.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  Cancel();
  if (IsEmpty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  uint32_t row = Visible()[pos_];
  if (filter_applied_) filtered_rows_.erase(filtered_rows_.begin() + static_cast<ptrdiff_t>(pos_));
  std::vector<uint32_t>& order = store_->order;
  // pos_ may index the filtered list, so the row number has to be searched for in the full order.
  // The cost grows with the number of records. The row's cells and texts stay allocated.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == row) {
      order.erase(order.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  size_t count = VisibleCount();
  if (pos_ >= count) pos_ = count > 0 ? count - 1 : 0;
  bof_ = eof_ = count == 0;
}

// Ends a pending edit before the set moves on. Assigned changes are posted; an edit or insert
// without an assignment is dropped, so Append followed directly by Next leaves no record behind.
void TDataSet::CheckBrowseMode() {
  RequireActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_) Post();
    else Cancel();
  }
}

void TDataSet::SetFilter(std::string_view text) {
  std::unique_ptr<TFilter> filter;
  // Parsed before the members change, so a text that is not a condition leaves the former filter
  // in force.
  if (!text.empty()) filter = std::make_unique<TFilter>(text);
  filter_text_ = std::string(text);
  filter_ = std::move(filter);
  if (filtered_ && Active()) {
    try {
      ApplyFilter();
    } catch (...) {
      // The new condition could not be bound or evaluated. Filtering is switched off and all
      // records show again, while the text and the parsed filter are kept.
      filtered_ = false;
      filter_applied_ = false;
      filtered_rows_.clear();
      pos_ = 0;
      bof_ = true;
      eof_ = IsEmpty();
      throw;
    }
  }
}

void TDataSet::SetFiltered(bool filtered) {
  // On a closed set the wish is just remembered; Open applies it once the records are there.
  if (!Active()) {
    filtered_ = filtered;
    return;
  }
  CheckBrowseMode();
  filtered_ = filtered;
  try {
    if (filtered) {
      ApplyFilter();
    } else {
      filter_applied_ = false;
      filtered_rows_.clear();
    }
  } catch (...) {
    filtered_ = false;
    filter_applied_ = false;
    filtered_rows_.clear();
    pos_ = 0;
    bof_ = true;
    eof_ = IsEmpty();
    throw;
  }
  pos_ = 0;
  bof_ = true;
  eof_ = IsEmpty();
}

void TDataSet::ApplyFilter() {
  filter_applied_ = false;
  filtered_rows_.clear();
  // Filtering switched on without a condition shows all records, because filter_applied_ stays
  // false.
  if (filter_ == nullptr) return;
  // Binding comes before the first Matches, which needs the column names and literals resolved for
  // this set's fields.
  filter_->Bind(*this);
  for (uint32_t row : store_->order)
    if (filter_->Matches(*store_, store_->Row(row))) filtered_rows_.push_back(row);
  // Set after the whole scan, so if Bind or Matches throws, Visible still gives the full order and
  // not a partial list.
  filter_applied_ = true;
  pos_ = 0;
  bof_ = true;
  eof_ = filtered_rows_.empty();
}

bool TDataSet::RecordMatches(const uint64_t* row) const {
  // Relies on the Bind done in ApplyFilter. Post gets here just when a filter is applied, so that
  // has already happened.
  return filter_ == nullptr || filter_->Matches(*store_, row);
}

size_t TDataSet::MemoryUsage() const {
  return store_ == nullptr ? 0 : store_->MemoryUsage() + edit_row_.capacity() * sizeof(uint64_t);
}

}  // namespace shift
