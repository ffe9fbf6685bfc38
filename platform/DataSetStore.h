// Inside the data sets of platform/Database.h: the record storage and the
// filter. Not for use outside platform/.
//
// A record is a row of 8-byte cells, one per field: integers (and Booleans)
// as int64, floating-point numbers and date-times as the bits of a double,
// texts and blobs as a handle into the data set's byte arena; after the
// cells come the null bits, one per field (set = null). Rows live in blocks
// and never move: a small first block, so that a small result takes little
// memory, then blocks of about 256 KB; the record order is a list of row
// numbers, so deleting a record only removes its number.
#ifndef SHIFT_PLATFORM_DATASETSTORE_H_
#define SHIFT_PLATFORM_DATASETSTORE_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Database.h"

namespace shift {

// Append-only byte storage. A text is stored as its length (a base-128
// varint) followed by its bytes; its handle is the chunk number (high 24
// bits) and the offset in the chunk (low 40 bits). Chunks start small and
// double up to 256 KB.
class Arena {
 public:
  uint64_t Add(std::string_view bytes);
  // Forgets every text (their handles become invalid) and keeps the chunk
  // small texts go to, for a set that holds one record at a time.
  void Clear();
  std::string_view Get(uint64_t handle) const {
    const unsigned char* p =
        reinterpret_cast<const unsigned char*>(chunks_[handle >> 40].data.get()) + (handle & kOffsetMask);
    uint64_t length = 0;
    int shift = 0;
    while (*p & 0x80) {
      length |= static_cast<uint64_t>(*p++ & 0x7F) << shift;
      shift += 7;
    }
    length |= static_cast<uint64_t>(*p++) << shift;
    return std::string_view(reinterpret_cast<const char*>(p), length);
  }
  size_t Capacity() const { return capacity_; }

 private:
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << 40) - 1;
  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr size_t kFirstChunkSize = 4 * 1024;
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  size_t current_ = SIZE_MAX;  // the chunk small texts go to
  size_t used_ = 0;            // bytes used in the current chunk
  size_t next_size_ = kFirstChunkSize;  // size of the next chunk for small texts
  size_t capacity_ = 0;
};

enum class CellStorage : uint8_t { kInt, kFloat, kText, kNone };
CellStorage StorageOf(TFieldKind kind);

struct TDataSet::Store {
  explicit Store(int columns);

  uint64_t* Row(size_t row) const {
    if (row < kFirstBlockRows) return blocks[0].get() + row * stride;
    row -= kFirstBlockRows;
    return blocks[1 + row / rows_per_block].get() + (row % rows_per_block) * stride;
  }
  // A new row at the end of the storage (not yet in the order), all null.
  size_t AddRow();
  void ClearRow(uint64_t* row) const;
  void CopyRow(uint64_t* to, const uint64_t* from) const { std::memcpy(to, from, stride * sizeof(uint64_t)); }
  size_t MemoryUsage() const;

  static bool IsNull(const uint64_t* row, int columns, int column) {
    return (row[static_cast<size_t>(columns) + static_cast<size_t>(column) / 64] >> (column % 64)) & 1;
  }
  bool IsNull(const uint64_t* row, int column) const { return IsNull(row, columns, column); }
  void SetNull(uint64_t* row, int column, bool null) const {
    uint64_t& word = row[static_cast<size_t>(columns) + static_cast<size_t>(column) / 64];
    uint64_t bit = uint64_t{1} << (column % 64);
    word = null ? (word | bit) : (word & ~bit);
  }
  static int64_t Int(const uint64_t* row, int column) { return static_cast<int64_t>(row[column]); }
  static double Float(const uint64_t* row, int column) { return std::bit_cast<double>(row[column]); }
  std::string_view Text(const uint64_t* row, int column) const { return arena.Get(row[column]); }
  void SetInt(uint64_t* row, int column, int64_t value) const {
    row[column] = static_cast<uint64_t>(value);
    SetNull(row, column, false);
  }
  void SetFloat(uint64_t* row, int column, double value) const {
    row[column] = std::bit_cast<uint64_t>(value);
    SetNull(row, column, false);
  }
  void SetText(uint64_t* row, int column, std::string_view text) {
    row[column] = arena.Add(text);
    SetNull(row, column, false);
  }

  // Rows of the first block; every later block holds rows_per_block rows.
  static constexpr size_t kFirstBlockRows = 64;

  int columns;
  size_t stride;  // words per row
  size_t rows_per_block;
  std::vector<std::unique_ptr<uint64_t[]>> blocks;
  size_t rows = 0;
  std::vector<uint32_t> order;  // the records, in order, as row numbers
  Arena arena;
};

// The standard text of a cell's value of `kind` kept as an integer (a
// Boolean included) or as a double (a date-time included).
void AppendIntCellText(TFieldKind kind, int64_t value, std::string& out);
void AppendFloatCellText(TFieldKind kind, double value, std::string& out);

// Appends the standard text of `field`'s cell in `row` (null: nothing).
void AppendCellText(const TField& field, const TDataSet::Store& store, const uint64_t* row, std::string& out);

// A parsed filter condition (see TDataSet::SetFilter).
class TFilter {
 public:
  // Raises EDatabaseError when `text` is not a condition.
  explicit TFilter(std::string_view text);
  ~TFilter();
  // Resolves the column names and converts the literals for the fields of
  // `data_set`. Raises EDatabaseError naming a missing column or a literal
  // that does not convert.
  void Bind(const TDataSet& data_set);
  // Valid after Bind.
  bool Matches(const TDataSet::Store& store, const uint64_t* row) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  const TDataSet* bound_ = nullptr;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_DATASETSTORE_H_
