// The pool of a whole request or response document (TBufferPool) and the
// pool of its "Data" section (TDataPool).
#ifndef SHIFT_POOLS_BUFFERPOOLS_H_
#define SHIFT_POOLS_BUFFERPOOLS_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/DataController.h"
#include "platform/Xml.h"
#include "pools/BasePool.h"

namespace shift {

class TDataPool;
class TDataSet;

// Holds the section pools of a document in an owning list. Reading a
// document hands each pool its section; writing joins their output into one
// "Service" document.
class TBufferPool : public TBasePool {
  SHIFT_POOL_CLASS(TBufferPool, TBasePool);

  // The serialised "ExtendedProperties" element of the document last read,
  // tags included; empty when it had none. Never written.
  std::string ExtendedProperties;
  // The section pools, in the order their XML is written. Owning: destroying
  // the buffer pool destroys them.
  TPoolList Pools;

  // The section texts of every pool (GetXML, in index order, null entries
  // skipped) and GetExtraXML, joined inside "<Service>...</Service>",
  // parsed with the XML header and entity declaration and serialised as a
  // whole document (see ServiceDocumentXML). Text that is not well-formed
  // gives empty text. An exception of a section stops the writing there.
  // The "Data" sections that a TDataPool (without handlers) wrote are not
  // built into a DOM: JoinResponseSections checks them with a streaming
  // parse and copies them into place, with the same result.
  void ToXML(std::string& xml) override;
  // Parses the document with the XML header and entity declaration; for each
  // pool in index order (the count taken once), the first child element of
  // the root whose name equals the pool's NodeName exactly is given to the
  // pool's SetXML as its serialised XML. A pool without such an element (or
  // with an empty NodeName) keeps the state Clear gave it. Then
  // ExtendedProperties := the first "ExtendedProperties" child. The root's
  // name is not examined; a text that does not parse reads nothing.
  void FromXML(const std::string& xml) override;
  // Clears every pool in index order, then empties ExtendedProperties.
  void Clear() override;
  // What FromXML does after parsing, on the root element of a document
  // already parsed (a descendant that parsed the text itself need not parse
  // it again). The root's children are looked at once for all pools: the
  // cost is linear in the sections and the pools, plus the pools' SetXML.
  void ReadSections(const xml::Node& root);
  // The same for the document parsed from `text`: each pool reads its
  // element from the tree (TBasePool::SetNode) instead of a parse of the
  // element's text, unless the text declares a namespace or a document type
  // of its own (SectionsReadFromTree), with the same result.
  void ReadSections(const xml::Node& root, std::string_view text);

  // True when every section element of a document parsed from `text` is the
  // tree that parsing its serialised text would give: the text declares no
  // namespace ("xmlns") and carries no document type declaration of its own.
  static bool SectionsReadFromTree(std::string_view text);

  // GetXML, with the rows that a run wrote into a "Data" section
  // (TDataPool::SetWrittenRows) moved into the text instead of copied, so
  // that the response holds the only copy of them: the text is lent. Until
  // it is given back, such a section writes its rows by copying them from
  // the lent text, which therefore must stay unchanged and alive: the
  // caller gives it back with GiveBack instead of freeing it (or destroys
  // the pool first). A pool with a GetXML handler of its own (OnGetXML,
  // OnAfterGetXML) lends nothing; the text is the same as GetXML's.
  std::string LendXML();
  // Takes back the text that the last LendXML gave, unchanged: the section
  // whose rows it holds takes them back (without a copy), so that the next
  // GetXML or LendXML gives the same text again. A text that is not the one
  // lent last, or whose section has since been given other rows (a run, a
  // reset), is just freed.
  void GiveBack(std::string&& xml);

  // The error record of the operation that owns the pool. Here: raises the
  // not-implemented error for function "GetError".
  virtual TOperateError& GetError();
  // XML written after the sections; empty here.
  virtual std::string GetExtraXML();

 private:
  // The rows of a section in the text that LendXML gave last.
  struct TLent {
    TDataPool* Pool = nullptr;
    uint64_t Ticket = 0;
    const char* Text = nullptr;  // the lent text, to know it again
    size_t Size = 0;
    size_t At = 0;  // where the rows stand in it, and their length
    size_t Length = 0;
  };
  // Set while LendXML runs.
  bool lending_ = false;
  TLent lent_;
};

// The two texts of the temporary-table path of TDataPool.
struct TTempTableOptions {
  // Placed after "where " (nothing when blank).
  std::string Filter;
  // Placed after "Order by " (nothing when blank).
  std::string OrderBy;
};

// The "Data" section: rows move between a data set and the "Data" element.
class TDataPool : public TBasePool {
  SHIFT_POOL_CLASS(TDataPool, TBasePool);

  // The data set that FromXML fills and ToXML writes; not owned; null after
  // construction.
  TDataSet* DataSet = nullptr;
  // Writes through a temporary table (distinct rows, filter, order) instead
  // of directly. False after construction.
  bool UseTempTable = false;
  TTempTableOptions TempTableOptions;
  // The data controller of the temporary-table path, never owned; set by
  // the operator that connects the data set.
  TDataController* Controller = nullptr;

  TDataPool() { NodeName = "Data"; }

  // The names of the fields to write or read, in order; empty means all
  // fields.
  const std::vector<std::string>& FieldList() const { return field_list_; }
  std::vector<std::string>& FieldList() { return field_list_; }
  // Copies `list` into the pool's list, only when the two differ (in count,
  // or in the text at some position, compared exactly).
  void SetFieldList(const std::vector<std::string>& list);

  // Empty text without a data set. Otherwise the data set is brought to
  // browse mode (a closed one raises) and written as the element "Data":
  // through the temporary table when UseTempTable is set, else by the
  // data-set writer with FieldList (all fields, in field order, when it is
  // empty); a hidden field keeps its column with an empty name and empty
  // values.
  void ToXML(std::string& xml) override;
  // Nothing without a data set. Otherwise the data set is brought to browse
  // mode (a closed one raises), every record is deleted, and the rows of the
  // element are appended for the fields of FieldList.
  void FromXML(const std::string& xml) override;

  // The text of a run that wrote its rows straight from the statement
  // (TDataController::QueryDataXML) for `data_set`, which then holds no
  // records: while DataSet is that data set, ToXML hands out this text (the
  // same bytes on every call, after bringing the data set to browse mode as
  // for any other text), or raises the writer's failure. The request's
  // separator and date picture are those of the run. Another DataSet, or
  // none, forgets the text at the next ToXML.
  void SetWrittenRows(const TDataSet* data_set, TWrittenRows rows);
  // Forgets such a text.
  void ClearWrittenRows();

  // True when the text `xml` is what the last ToXML wrote through the
  // data-set writer: one element serialised the way the DOM serialises it.
  // The buffer pool uses this to avoid building the DOM of the rows.
  bool WroteSerialisedElement(const std::string& xml) const;
  // True when, besides, the writer knew that element to be well-formed
  // (DataSetToCheckedXML), so that it need not be parsed again.
  bool WroteWellFormedElement(const std::string& xml) const;

 private:
  friend class TBufferPool;

  // The rows of SetWrittenRows as one text with room for the response
  // document around it, taken out of the pool (which then holds them no
  // more): one part with that room is moved, several are joined, each
  // freed as soon as it is copied.
  std::string TakeRows(size_t slack);
  // Takes back rows that ToXML lent with `ticket`: the `length` bytes at
  // `at` of `text`. Rows lent before the pool was given others are freed.
  void TakeBack(uint64_t ticket, std::string&& text, size_t at, size_t length);
  // The lent rows went with a text that failed to be made (out of memory):
  // the pool raises `failure` for them from now on, as the writer's.
  void LoseLentRows(std::exception_ptr failure);

  // Set by the buffer pool around GetXML: ToXML may lend its written rows.
  bool lend_next_ = false;
  // The ticket of the written rows while they are lent (0: they are not),
  // and where they stand meanwhile.
  uint64_t lent_ = 0;
  std::string_view lent_text_;

  std::vector<std::string> field_list_;
  // The text of SetWrittenRows and the data set it belongs to.
  const TDataSet* written_for_ = nullptr;
  TWrittenRows written_;
  // Size of the last text written by the data-set writer, or npos.
  size_t serialised_size_ = std::string::npos;
  // Whether the writer knew that text to be well-formed.
  bool well_formed_ = false;
};

// One section text of a response document. `Serialised` marks a text that
// is one element exactly as the DOM serialises it (the data-set writer's
// output); `WellFormed` marks such a text that is known to be a
// well-formed element, so that it is not parsed again.
struct TResponseSection {
  std::string Text;
  bool Serialised = false;
  bool WellFormed = false;
  // Where the text stands in the joined result when the joining moved it
  // there (and left Text empty); npos otherwise.
  size_t MovedTo = std::string::npos;
};

// ServiceDocumentXML of the joined texts, made without building the DOM of
// the serialised sections: those are only checked with a streaming parse and
// copied into place, the others are parsed with a placeholder element in
// place of each serialised one. Gives nothing when this cannot be done
// safely (a serialised section that is not a well-formed element on its
// own, a placeholder that does not come out as a child element of
// "Service", the joined text not well-formed); ServiceDocumentXML then
// decides. When it gives a text, the text equals ServiceDocumentXML of the
// joined texts.
std::optional<std::string> JoinResponseSections(const std::vector<TResponseSection>& sections);
// The same result, made without copying the largest serialised section when
// its text has room for the document around it: that text is then moved
// into the result and left empty in `sections`. When it gives nothing,
// `sections` is unchanged.
std::optional<std::string> JoinResponseSectionsInPlace(std::vector<TResponseSection>& sections);

// The response document of the joined section texts `sections`: the text
// "<Service>" + sections + "</Service>" parsed with the XML header and the
// entity declaration, serialised as a whole document (XML declaration,
// document type declaration and the "Service" element, each followed by a
// line feed); empty text when it is not well-formed. This is what
// TBufferPool::ToXML returns, computed the plain way through one DOM of the
// whole document.
std::string ServiceDocumentXML(const std::string& sections);

}  // namespace shift

#endif  // SHIFT_POOLS_BUFFERPOOLS_H_
