// The pieces of the data-set writer that other code (and the tests) can use
// on their own. The writer itself is TDataController::DataSetToXML.
//
// The writer streams the "Row" elements straight into the result instead of
// building a DOM element per record: the element around them (the root and
// "DataSet" with its "Field" attribute) is made and serialised by the DOM,
// and each record is appended as `<Row Data="..."/>` with the value escaped
// exactly as the DOM's serialiser escapes attribute values. The result is
// byte for byte the serialisation of the whole tree, at a cost linear in the
// output.
#ifndef SHIFT_DATA_DATASETXML_H_
#define SHIFT_DATA_DATASETXML_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/RequestParams.h"
#include "platform/Database.h"
#include "platform/Error.h"

namespace shift {

// The response budget: [Options] MaxResponseBytes, kDefaultMaxResponseBytes
// when no configuration gave one. The writer raises EResponseTooLarge
// (code -9020) as soon as the rows it wrote are larger; the request then
// fails with that Error and no rows at all.
inline constexpr int64_t kDefaultMaxResponseBytes = int64_t{256} << 20;
SHIFT_DECLARE_ERROR(EResponseTooLarge, Exception);
int64_t ResponseBudget();
[[noreturn]] void RaiseResponseTooLarge(int64_t budget);

// Appends `value` to `out` as the DOM writes it inside a double-quoted
// attribute value: "&", "<", ">", '"', tab, LF and CR become "&amp;",
// "&lt;", "&gt;", "&quot;", "&#9;", "&#10;", "&#13;"; every other byte is
// copied. `value` must already be text the DOM would hold (see
// AppendDomAttributeValue).
void AppendEscapedAttribute(std::string& out, std::string_view value);

// Appends `value` as the DOM would write it after storing it in an
// attribute: bytes that do not form a character of the system code page
// come out as the DOM gives them back ("?"), then the text is escaped as
// above. Plain ASCII text costs no conversion.
void AppendDomAttributeValue(std::string& out, std::string_view value);

// TDataController::DataSetToXML that also tells whether its text is known
// to be one well-formed element, so that it need not be parsed to be sure:
// `*well_formed` := true when the element around the rows (as the DOM made
// it) is well-formed and every row value holds only characters that XML
// allows (see codepage::IsStableText); false means unknown. A text of more
// than a few hundred rows has room reserved after it, so that a document
// can be built around it in place.
std::string DataSetToCheckedXML(TDataSet& data_set, const std::vector<std::string>& field_list,
                                bool all_fields, const std::string& node_name, bool* well_formed,
                                const TRequestParams& params);

// The writer of DataSetToCheckedXML one record at a time, for rows that
// are read as they come (TADOQuery::OpenRows) as well as for a data set:
// the text of the records given to Add, in order, is byte for byte what
// DataSetToCheckedXML writes for a data set holding those records. The
// columns are resolved, and the request's separator and date picture taken,
// when the writer is made; `records` is the number of records to come when
// it is known (room is then reserved from a sample), 0 when not (the rows
// then go into blocks joined once at the end, so that the text is never
// copied into a larger one while it grows).
class TDataSetXmlWriter {
 public:
  // Raises -9009 for an empty `node_name`. `check`: Finish may tell whether
  // the text is known to be well-formed.
  TDataSetXmlWriter(const TDataSet& data_set, const std::vector<std::string>& field_list, bool all_fields,
                    const std::string& node_name, bool check, size_t records, const TRequestParams& params);
  ~TDataSetXmlWriter();
  TDataSetXmlWriter(const TDataSetXmlWriter&) = delete;
  TDataSetXmlWriter& operator=(const TDataSetXmlWriter&) = delete;

  // False when the node name gives no element: the text is then empty.
  bool HasFrame() const;
  // Writes the current record of the data set the writer was made for.
  void Add();
  // Writes `row`, read in place from the statement of the query the writer
  // was made for (TADOQuery::ReadRows): the same text as Add gives for
  // that row kept as the query's record. Columns of nested data sets are
  // written empty.
  void Add(const TQueryRow& row);
  // The whole text (the element without rows when none was added), with
  // `*well_formed` as DataSetToCheckedXML gives it. Call once.
  std::string Finish(bool* well_formed);
  // The same text in the parts it was written in (their concatenation is
  // what Finish gives; one part when the number of records was known), so
  // that it need not be copied into one string; none when the node name
  // gives no element. Call once, instead of Finish.
  std::vector<std::string> FinishParts(bool* well_formed);

  // What the writer keeps between records (reused by the next writer of
  // the thread when small).
  struct State;

 private:
  static std::unique_ptr<State> NewState();

  std::unique_ptr<State> s_;
};

// The field that the writer takes for a column name: the data set's field
// of that name (ASCII case ignored), else the first one found in the nested
// data sets of its data-set fields, depth first, in field order; null when
// there is none.
TField* FindFieldDeep(const TDataSet& data_set, std::string_view name);

}  // namespace shift

#endif  // SHIFT_DATA_DATASETXML_H_
