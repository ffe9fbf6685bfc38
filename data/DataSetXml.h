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

#include <string>
#include <string_view>
#include <vector>

#include "platform/Database.h"

namespace shift {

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
                                bool all_fields, const std::string& node_name, bool* well_formed);

// The field that the writer takes for a column name: the data set's field
// of that name (ASCII case ignored), else the first one found in the nested
// data sets of its data-set fields, depth first, in field order; null when
// there is none.
TField* FindFieldDeep(const TDataSet& data_set, std::string_view name);

}  // namespace shift

#endif  // SHIFT_DATA_DATASETXML_H_
