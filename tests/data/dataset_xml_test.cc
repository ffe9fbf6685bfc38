// The "DataSet" XML form of data sets: the writer (streamed rows, compared
// with a tree built through the DOM), the reader and the value-list helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/DataSetXml.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Xml.h"
#include "platform/XmlCheck.h"
#include "support/XmlUtils.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

using Names = std::vector<std::string>;

// Each test gets a fresh fixture, so a test may change the separator or date format without
// restoring them for the next one. lib_ is built in the initialiser list because the constructor
// body already writes through GlobleParams.
class DataSetXmlTest : public ::testing::Test {
 protected:
  DataSetXmlTest() : lib_(test::LibraryOptions().NoConfig()) {
    GlobleParams->Seperator = ",";
    GlobleParams->DateFormat = "yyyy-mm-dd";
  }

  // The data set of the shift example: two records, the second with nulls.
  void FillExample(TDataSet& ds) {
    // The fields have to be declared before CreateDataSet opens the set, and their order here is
    // the column order of the writer's form without a name list.
    ds.AddField("NO001", fkString, 10);
    ds.AddField("NO002", fkString, 20);
    ds.AddField("NO003", fkDateTime);
    ds.AddField("NP002", fkInteger);
    ds.CreateDataSet();
    ds.Append();
    ds.FieldByName("NO001").SetAsString("01");
    ds.FieldByName("NO002").SetAsString("Day");
    ds.FieldByName("NO003").SetAsDateTime(EncodeDateTime(2004, 3, 1, 8, 30));
    ds.FieldByName("NP002").SetAsInteger(8);
    ds.Post();
    ds.Append();
    ds.FieldByName("NO001").SetAsString("02");
    // The comma matters: with "," as separator the writer must turn this value into "Night&stdd;
    // late", and the attribute then shows the ampersand as "&amp;". NO003 and NP002 are not set,
    // which leaves them null.
    ds.FieldByName("NO002").SetAsString("Night, late");
    ds.Post();
  }

  test::LibraryScope lib_;
};

// The writer's result as the DOM gives it when every element is built in
// the tree: the reference the streamed form must equal byte for byte.
std::string DomForm(TDataSet& ds, const Names& names, bool all_fields, const std::string& node) {
  const std::string& sep = GlobleParams->Seperator;
  std::vector<TField*> columns;
  for (const std::string& name : names) {
    TField* field = FindFieldDeep(ds, name);
    // A name that is unknown or hidden still takes a place, as a null pointer. Dropping it would
    // move the later values one column to the left against the header.
    columns.push_back(field != nullptr && (all_fields || field->Visible()) ? field : nullptr);
  }
  // The node text goes into the markup as it is, so it may carry attributes; a text that does not
  // parse gives no root and the result is "".
  xml::Document doc = ParseXMLDocument("<" + node + "/>");
  xml::Node root = doc.DocumentElement();
  if (!root) return "";
  xml::Node set = root.AppendChild(doc.CreateElement("DataSet"));
  auto join = [&](auto value_of) {
    std::string text;
    for (TField* field : columns) text += sep + EncodeSeparator(value_of(field), sep);
    // Each value was added with a separator in front, so the first one is cut off here. With no
    // columns the text is empty, and substr(1) on it would throw; the minimum makes that
    // substr(0).
    return text.substr(std::min(sep.size(), text.size()));
  };
  set.SetAttribute("Field", join([](TField* f) { return f ? f->FieldName() : std::string(); }));
  if (!ds.IsEmpty()) {
    for (ds.First(); !ds.Eof(); ds.Next()) {
      xml::Node row = set.AppendChild(doc.CreateElement("Row"));
      row.SetAttribute("Data", join([](TField* f) {
        if (f == nullptr) return std::string();
        // A null date is not a special case: AsDateTime gives zero for it, which prints as
        // 1899-12-30 under "yyyy-mm-dd". Other null fields give an empty text through AsString.
        if (f->IsA(fkDateTime)) return FormatDateTime(GlobleParams->DateFormat, f->AsDateTime());
        return f->AsString();
      }));
    }
  }
  return root.Xml();
}

TEST_F(DataSetXmlTest, WorkedExampleByteForByte) {
  TDataSet ds;
  FillExample(ds);
  // NP009 is not a field of the set. It keeps its column, so the header and both rows end in a
  // comma with nothing after it.
  EXPECT_EQ(TDataController::DataSetToXML(ds, {"NO001", "NO002", "NO003", "NP009"}, false, "Data", test::Params()),
            "<Data><DataSet Field=\"NO001,NO002,NO003,\">"
            "<Row Data=\"01,Day,2004-03-01,\"/>"
            "<Row Data=\"02,Night&amp;stdd; late,1899-12-30,\"/>"
            "</DataSet></Data>");
  EXPECT_TRUE(ds.Eof()) << "the data set is left after its last record";

  // The cursor still stands after the last record from the call before, yet both rows are
  // expected: the writer goes back to the first record itself.
  const std::string all = TDataController::DataSetToXML(ds, false, "Data", test::Params());
  EXPECT_EQ(all,
            "<Data><DataSet Field=\"NO001,NO002,NO003,NP002\">"
            "<Row Data=\"01,Day,2004-03-01,8\"/>"
            "<Row Data=\"02,Night&amp;stdd; late,1899-12-30,\"/>"
            "</DataSet></Data>");

  // Reading it back with two of the columns.
  TDataSet copy;
  copy.AddField("NO001", fkString, 10);
  copy.AddField("NO002", fkString, 20);
  copy.AddField("NO003", fkDateTime);
  copy.AddField("NP002", fkInteger);
  copy.CreateDataSet();
  // Names are matched without regard to case, "no001" finding NO001. The text holds four columns,
  // but only the two listed are loaded, so NO003 and NP002 must stay null in the copy.
  TDataController::XMLToDataSet(copy, {"no001", "NO002"}, all, test::Params());
  ASSERT_EQ(copy.RecordCount(), 2);
  copy.First();
  EXPECT_EQ(copy.FieldByName("NO001").AsString(), "01");
  EXPECT_EQ(copy.FieldByName("NO002").AsString(), "Day");
  EXPECT_TRUE(copy.FieldByName("NO003").IsNull());
  EXPECT_TRUE(copy.FieldByName("NP002").IsNull());
  copy.Next();
  EXPECT_EQ(copy.FieldByName("NO001").AsString(), "02");
  // The escape written for the comma has been decoded again, so the value survives the round trip.
  EXPECT_EQ(copy.FieldByName("NO002").AsString(), "Night, late");
  // The reader has posted its last record and leaves no edit open.
  EXPECT_EQ(copy.State(), dsBrowse);
}

TEST_F(DataSetXmlTest, WriterEdgeCases) {
  // One row of the table is one writer call on the example data; the flags change the data set
  // before the call, and expected is the whole text.
  struct Case {
    const char* name;
    std::string separator;
    Names fields;
    bool all_fields;
    bool hide_no002;
    bool empty_set;
    std::string expected;
  };
  // What is escaped depends on the separator of the case. "Night, late" stays as it is under "||",
  // becomes "Night&stdd; late" under "," and "Night,&stdd;late" under a blank, where the blank is
  // the character replaced. An empty separator escapes nothing and joins the values directly:
  // "01", "Day" and 8 give "01Day8".
  const std::vector<Case> cases = {
      {"empty data set", ",", {"NO001", "NP002"}, false, false, true,
       "<Data><DataSet Field=\"NO001,NP002\"/></Data>"},
      {"empty field list", ",", {}, false, false, false,
       "<Data><DataSet Field=\"\"><Row Data=\"\"/><Row Data=\"\"/></DataSet></Data>"},
      {"hidden field keeps an empty column", ",", {"NO001", "NO002", "NP002"}, false, true, false,
       "<Data><DataSet Field=\"NO001,,NP002\"><Row Data=\"01,,8\"/><Row Data=\"02,,\"/>"
       "</DataSet></Data>"},
      {"hidden field with all fields", ",", {"NO001", "NO002"}, true, true, false,
       "<Data><DataSet Field=\"NO001,NO002\"><Row Data=\"01,Day\"/>"
       "<Row Data=\"02,Night&amp;stdd; late\"/></DataSet></Data>"},
      {"two-character separator", "||", {"NO001", "NO002", "NP002"}, false, false, false,
       "<Data><DataSet Field=\"NO001||NO002||NP002\"><Row Data=\"01||Day||8\"/>"
       "<Row Data=\"02||Night, late||\"/></DataSet></Data>"},
      {"empty separator", "", {"NO001", "NO002", "NP002"}, false, false, false,
       "<Data><DataSet Field=\"NO001NO002NP002\"><Row Data=\"01Day8\"/>"
       "<Row Data=\"02Night, late\"/></DataSet></Data>"},
      {"blank separator", " ", {"NO001", "NO002"}, false, false, false,
       "<Data><DataSet Field=\"NO001 NO002\"><Row Data=\"01 Day\"/>"
       "<Row Data=\"02 Night,&amp;stdd;late\"/></DataSet></Data>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataSet ds;
    FillExample(ds);
    if (c.hide_no002) ds.FieldByName("NO002").SetVisible(false);
    // Deleting the records leaves the fields defined, so the header is still written and only the
    // rows are absent.
    if (c.empty_set)
      while (!ds.IsEmpty()) ds.Delete();
    GlobleParams->Seperator = c.separator;
    EXPECT_EQ(TDataController::DataSetToXML(ds, c.fields, c.all_fields, "Data", test::Params()), c.expected);
  }
}

TEST_F(DataSetXmlTest, ValueTexts) {
  // A copy by value, so the changes below do not reach it; the last line of the test puts it back.
  TFormatSettings saved = FormatSettings();
  // A "/" in a date format stands for this setting, which is why "dd/mm/yyyy" gives 01-03-2004 and
  // not 01/03/2004.
  FormatSettings().DateSeparator = "-";
  FormatSettings().DecimalSeparator = ',';
  struct Case {
    const char* name;
    TFieldKind kind;
    std::string date_format;
    std::string stored;  // as text, "" for null
    std::string expected;
  };
  // The float is stored with 18 decimals and comes out with 15 digits. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so a large integer must not pass through floating point. The
  // line break of the memo is written as character references, since an XML parser turns a raw one
  // in an attribute into blanks.
  const std::vector<Case> cases = {
      {"date through the locale's date separator", fkDate, "dd/mm/yyyy", "2004-03-01", "01-03-2004"},
      {"null date is the zero date-time", fkDate, "yyyy-mm-dd", "", "1899-12-30"},
      {"time field is a date-time field", fkTime, "hh:nn", "08:30:00", "08:30"},
      {"float with 15 digits and the locale's separator", fkFloat, "", "0,333333333333333333",
       "0,333333333333333"},
      {"currency", fkCurrency, "", "12,5", "12,5"},
      {"large integer", fkLargeint, "", "9007199254740993", "9007199254740993"},
      {"Boolean", fkBoolean, "", "1", "True"},
      {"null integer", fkInteger, "", "", ""},
      {"memo as stored", fkMemo, "", "line 1\r\nline 2", "line 1&#13;&#10;line 2"},
  };
  // Neither a comma nor anything else in these values is the separator here; with "," the currency
  // would come out as "12&stdd;5".
  GlobleParams->Seperator = "|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataSet ds;
    TField& field = ds.AddField("V", c.kind);
    ds.CreateDataSet();
    ds.Append();
    // For dates and times the stored text only says whether the field is null; the value itself
    // comes from EncodeDateTime. The time of day is put on 1899-12-30, the zero day.
    if (c.kind == fkDate || c.kind == fkTime) {
      if (!c.stored.empty())
        field.SetAsDateTime(c.kind == fkDate ? EncodeDateTime(2004, 3, 1)
                                             : EncodeDateTime(1899, 12, 30, 8, 30));
    } else {
      field.SetAsString(c.stored);
    }
    ds.Post();
    GlobleParams->DateFormat = c.date_format;
    EXPECT_EQ(TDataController::DataSetToXML(ds, {"V"}, false, "D", test::Params()),
              "<D><DataSet Field=\"V\"><Row Data=\"" + c.expected + "\"/></DataSet></D>");
  }
  FormatSettings() = saved;
}

// Whatever the values hold, the streamed rows equal the DOM's serialisation.
TEST_F(DataSetXmlTest, StreamedRowsEqualTheDomForm) {
  // Some separators are themselves markup or white space. "&", "<>" and the tab must be escaped
  // for the attribute after the values have been joined, while the empty one adds nothing between
  // columns.
  const std::vector<std::string> separators = {",", "||", "", "\t", "&", "<>", codepage::Local("、")};
  // The value with the zero byte is given its length, 12, because a string made from the bare
  // literal would end after "nul ".
  std::vector<std::string> values = {
      "",
      "plain",
      "a&b<c>d\"e'f",
      "tab\there, line\nbreak, return\r",
      "  blanks  ",
      codepage::Local("中文班次,夜班"),
      std::string("lone lead byte \x81"),
      std::string("\xFF\x80 bytes of no character"),
      std::string("control \x01\x1f chars"),
      std::string("nul \0 inside", 12),
      "]]> and &amp; already escaped",
      "sep||inside<>too&",
      codepage::Local("顿号、分隔"),
  };
  // Each byte that needs a look at each place of a long plain value, so
  // that it falls inside, at the edges of and after whole eight-byte words.
  for (const std::string special : {"<", ">", "\"", "&", "\t", "\x01", "\x7f", "|", ",", "'", "\xB0\xE0"})
    for (size_t length : {5, 17})
      for (size_t at = 0; at <= length; ++at) values.push_back(std::string(length, 'x').insert(at, special));
  // The writer's own word that its text is well-formed must hold, and for
  // this corpus it knows: every value comes out as characters XML allows.
  auto check = [](TDataSet& ds, const Names& names) {
    // The reference is built first and leaves the cursor after the last record, so both writers
    // also have to start over by themselves.
    const std::string dom = DomForm(ds, names, false, "Data");
    EXPECT_EQ(TDataController::DataSetToXML(ds, names, false, "Data", test::Params()), dom);
    // Starts as false, so the check below passes only if the writer sets it.
    bool well_formed = false;
    EXPECT_EQ(DataSetToCheckedXML(ds, names, false, "Data", &well_formed, test::Params()), dom);
    EXPECT_TRUE(well_formed);
    // Parses the reference independently, so that the flag is compared with a real check and not
    // only with the writer's own claim.
    EXPECT_TRUE(xml::IsWellFormedElement(dom));
  };
  for (const std::string& sep : separators) {
    // Once, and repeated to a few hundred records (the writer reserves room
    // for those after a sample).
    for (size_t copies : {1, 25}) {
      // The 13 listed values and 11 special texts at 6 + 18 places each make 277 records for one
      // copy and 6925 for 25.
      TDataSet ds;
      ds.AddField("A", fkString, 100);
      ds.AddField("B", fkMemo);
      ds.AddField("C", fkInteger);
      ds.AddField("D", fkDateTime);
      ds.CreateDataSet();
      for (size_t k = 0; k < copies; ++k) {
        for (size_t i = 0; i < values.size(); ++i) {
          ds.Append();
          ds.FieldByName("A").SetAsString(values[i]);
          // The list is read backwards for B, so a row pairs two different values, except at the
          // middle index, 138.
          ds.FieldByName("B").SetAsString(values[values.size() - 1 - i]);
          // Odd records leave C null, and the first numbers are negative: i = 0, k = 0 gives -3.
          if (i % 2 == 0) ds.FieldByName("C").SetAsInteger(static_cast<int64_t>(i + k) - 3);
          // Runs of equal dates, changes and nulls.
          if (i % 4 != 3) ds.FieldByName("D").SetAsDateTime(EncodeDateTime(2004, 3, 1 + i / 2 % 28, 8, i % 3));
          ds.Post();
        }
      }
      GlobleParams->Seperator = sep;
      // The comma run also covers an empty date format; the format of the other runs shows the
      // minutes, which differ between records.
      GlobleParams->DateFormat = sep == "," ? "" : "yyyy-mm-dd hh:nn";
      SCOPED_TRACE("separator [" + sep + "], " + std::to_string(copies) + " copies");
      // The unknown name stands between two real columns, so each row must show an empty piece in
      // its second place.
      check(ds, {"A", "missing", "B", "C", "D"});
      check(ds, {"C"});
    }
  }
  // No rows: the DOM's element, well-formed.
  TDataSet empty;
  empty.AddField("A", fkString, 10);
  empty.CreateDataSet();
  check(empty, {"A"});
  // The element around the rows is made again when the code page changes:
  // the same bytes of a field name are other characters then.
  TDataSet named;
  // The bytes are fixed here, under the code page in force now; the loop below changes only how
  // they are read.
  const std::string name = codepage::Local("班次");
  named.AddField(name, fkString, 10);
  named.CreateDataSet();
  named.Append();
  named.Fields(0).SetAsString("x");
  named.Post();
  GlobleParams->Seperator = "|";
  // Going back to GBK shows that an element made for UTF-8 is not used again either.
  for (const char* page : {"GBK", "UTF-8", "GBK"}) {
    SCOPED_TRACE(page);
    codepage::SetSystemCodePage(page);
    EXPECT_EQ(TDataController::DataSetToXML(named, {name}, false, "Data", test::Params()), DomForm(named, {name}, false, "Data"));
  }
}

TEST_F(DataSetXmlTest, NodeNames) {
  TDataSet ds;
  FillExample(ds);
  try {
    TDataController::DataSetToXML(ds, {"NO001"}, false, "", test::Params());
    ADD_FAILURE() << "an empty node name must raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), -9009);
    EXPECT_EQ(e.Message(), "The node name is invalid!");
  }
  // "<1 not a name/>" does not parse, and that gives an empty text; only the empty name raises.
  EXPECT_EQ(TDataController::DataSetToXML(ds, {"NO001"}, false, "1 not a name", test::Params()), "");
  // The root is whatever the DOM makes of "<name/>", attributes included.
  EXPECT_EQ(TDataController::DataSetToXML(ds, {"NO001"}, false, "Out a='1'", test::Params()),
            "<Out a=\"1\"><DataSet Field=\"NO001\"><Row Data=\"01\"/><Row Data=\"02\"/>"
            "</DataSet></Out>");
  // A closed set raises EDatabaseError, although the node name and the field list are valid.
  ds.Close();
  EXPECT_THROW(TDataController::DataSetToXML(ds, {"NO001"}, false, "Data", test::Params()), EDatabaseError);
}

TEST_F(DataSetXmlTest, ColumnsFromNestedDataSets) {
  TDataSet ds;
  ds.AddField("NO001", fkString, 10);
  TField& detail = ds.AddField("DETAIL", fkDataSet);
  TDataSet& nested = *detail.NestedDataSet();
  nested.AddField("NP005", fkString, 10);
  // Differs from the outer NO001 only in case. The lookup must prefer the outer field, so
  // "shadowed" may not appear in the row.
  nested.AddField("no001", fkString, 10);
  nested.CreateDataSet();
  nested.Append();
  nested.FieldByName("NP005").SetAsString("inner");
  nested.FieldByName("no001").SetAsString("shadowed");
  nested.Post();
  ds.CreateDataSet();
  ds.Append();
  ds.FieldByName("NO001").SetAsString("outer");
  ds.Post();
  // The header shows the name as declared, NP005, and not as asked for, "np005". Its value comes
  // from the current record of the nested set.
  EXPECT_EQ(TDataController::DataSetToXML(ds, {"np005", "NO001"}, false, "Data", test::Params()),
            "<Data><DataSet Field=\"NP005,NO001\"><Row Data=\"inner,outer\"/></DataSet></Data>");
}

TEST_F(DataSetXmlTest, RefusesValuesHoldingTheEscape) {
  TDataSet ds;
  ds.AddField("A", fkString, 20);
  ds.CreateDataSet();
  ds.Append();
  // If this were written unchanged, the reader would decode "&stdd;" into a separator and return
  // another value, so the writer raises. That holds for the empty separator too, where no escaping
  // takes place.
  ds.FieldByName("A").SetAsString("x&stdd;y");
  ds.Post();
  for (const std::string sep : {",", ""}) {
    GlobleParams->Seperator = sep;
    EXPECT_THROW(TDataController::DataSetToXML(ds, {"A"}, false, "Data", test::Params()), Exception) << sep;
  }
}

TEST_F(DataSetXmlTest, ReaderEdgeCases) {
  // K holds four characters, which the cutting case relies on.
  auto make = [] {
    auto ds = std::make_unique<TDataSet>();
    ds->AddField("K", fkString, 4);
    ds->AddField("N", fkInteger);
    ds->AddField("D", fkDateTime);
    ds->CreateDataSet();
    return ds;
  };
  struct Case {
    const char* name;
    std::string separator;
    std::string xml;
    Names fields;
    std::vector<std::string> expected;  // "K|N" of each record
  };
  // One header serves the whole document: the first Field found is used for rows of other DataSet
  // elements too, even earlier ones, so "9,z" is read as N, K. Decoding comes before cutting:
  // "ab&stdd;cdef" becomes "ab||cdef" and then "ab||". The escape stands here with a bare
  // ampersand, not the "&amp;" the writer produces, and must be decoded as well. Text that is not
  // XML adds no record and raises nothing.
  const std::vector<Case> cases = {
      {"row without Data is skipped", ",",
       "<Data><DataSet Field=\"K,N\"><Row/><Row Data=\"a,1\"/><Row Other=\"x\"/></DataSet></Data>",
       {"K", "N"}, {"a|1"}},
      {"first Field attribute wins", ",",
       "<Data><DataSet Field=\"N,K\"><Row Data=\"2,b\"/></DataSet>"
       "<DataSet Field=\"K,N\"><Row Data=\"3,c\"/></DataSet></Data>",
       {"K", "N"}, {"b|2", "c|3"}},
      {"DataSet without Field, then one with it", ",",
       "<Data><DataSet><Row Data=\"9,z\"/></DataSet><DataSet Field=\"N,K\"><Row Data=\"4,d\"/>"
       "</DataSet></Data>",
       {"K", "N"}, {"z|9", "d|4"}},
      {"text cut to the field size, escape decoded, names trimmed", "||",
       "<Data><DataSet Field=\" K || N \"><Row Data=\"ab&stdd;cdef||5\"/></DataSet></Data>",
       {"k", "n"}, {"ab|||5"}},
      {"missing pieces are empty", ",",
       "<Data><DataSet Field=\"K,N\"><Row Data=\"only\"/></DataSet></Data>", {"K", "N"},
       {"only|"}},
      {"empty field list adds nothing", ",",
       "<Data><DataSet Field=\"K,N\"><Row Data=\"a,1\"/></DataSet></Data>", {}, {}},
      {"no column listed adds nothing", ",",
       "<Data><DataSet Field=\"X,Y\"><Row Data=\"a,1\"/></DataSet></Data>", {"X", "K"}, {}},
      {"not XML", ",", "<Data><DataSet", {"K"}, {}},
      {"root without children", ",", "<Data/>", {"K"}, {}},
      {"empty separator: the header is one column", "",
       "<Data><DataSet Field=\"K\"><Row Data=\"a&stdd;b\"/></DataSet></Data>", {"K"}, {"ab|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobleParams->Seperator = c.separator;
    auto ds = make();
    TDataController::XMLToDataSet(*ds, c.fields, c.xml, test::Params());
    std::vector<std::string> got;
    for (ds->First(); !ds->Eof(); ds->Next())
      got.push_back(ds->FieldByName("K").AsString() + "|" + ds->FieldByName("N").AsString());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(DataSetXmlTest, ReaderConversionErrorKeepsEarlierRecordsOnly) {
  TDataSet ds;
  ds.AddField("K", fkString, 4);
  ds.AddField("N", fkInteger);
  ds.CreateDataSet();
  const std::string xml =
      "<Data><DataSet Field=\"K,N\"><Row Data=\"a,1\"/><Row Data=\"b,x\"/><Row Data=\"c,3\"/>"
      "</DataSet></Data>";
  // The second row fails when "x" is converted for the integer field N; the third is never
  // reached.
  EXPECT_THROW(TDataController::XMLToDataSet(ds, {"K", "N"}, xml, test::Params()), EConvertError);
  EXPECT_EQ(ds.State(), dsBrowse);
  ds.CheckBrowseMode();
  // Only "a" remains: the record begun for "b" was given up, not posted with its first field
  // filled.
  ASSERT_EQ(ds.RecordCount(), 1);
  ds.First();
  EXPECT_EQ(ds.FieldByName("K").AsString(), "a");

  TDataSet closed;
  closed.AddField("K", fkString, 4);
  // Only K is asked for, so the "x" in column N plays no part; the error comes from the set that
  // was never opened.
  EXPECT_THROW(TDataController::XMLToDataSet(closed, {"K"}, xml, test::Params()), EDatabaseError);
}

TEST_F(DataSetXmlTest, ValueLists) {
  struct Case {
    std::string separator;
    std::vector<std::string> values;
    std::string expected;  // after removing the leading separator
  };
  const std::vector<Case> cases = {
      {",", {"a", "", "b,c"}, "a,,b&stdd;c"},
      {"||", {"x", "y||z"}, "x||y&stdd;z"},
      {"", {"x", "y"}, "xy"},
  };
  for (const Case& c : cases) {
    GlobleParams->Seperator = c.separator;
    std::string list;
    // AppendValue puts the separator before every value, the first included: "a", "" and "b,c"
    // give ",a,,b&stdd;c". Cutting off one separator length leaves the list, and empty values keep
    // their place.
    for (const std::string& v : c.values) AppendValue(list, test::Params().Seperator, v);
    EXPECT_EQ(list.substr(c.separator.size()), c.expected) << c.separator;
  }
  std::string text;
  // AppendSep differs in two ways: it adds the separator only when the text already holds
  // something, and it does not escape the value, so "b,c" keeps its comma. An empty value still
  // adds its separator.
  AppendSep(text, ", ", "a");
  AppendSep(text, ", ", "b,c");
  AppendSep(text, ", ", "");
  EXPECT_EQ(text, "a, b,c, ");
}

}  // namespace
}  // namespace shift
