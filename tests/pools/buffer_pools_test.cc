// The buffer pool (distribution of a document among its pools, the
// "Service" response) and the data pool over real data sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/DateTime.h"
#include "platform/XmlCheck.h"
#include "pools/BaseClass.h"
#include "support/XmlUtils.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// Expected documents start with this text. Its DTD defines the entity so that "&stdd;" in a
// document expands to the literal text "&stdd;", which is written back as "&amp;stdd;". The
// expected rows below rely on that form.
const std::string kPrologue =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE SC [\n<!ENTITY stdd \"&amp;stdd;\">\n]>\n";

// The data source is the same relative path that the fixture hands to CreateDatabase; if the two
// differ, the queries do not see the PALNO rows.
test::LibraryOptions SQLiteLibrary() {
  test::LibraryOptions options;
  options.connection = "Provider=SQLite;Data Source=Data/master.db";
  return options;
}

class BufferPoolTest : public ::testing::Test {
 protected:
  // lib_ is built in the initializer list because the body already uses it, first to create the
  // database and then through GlobleParams. The three rows each bring something the writer must
  // handle: a date with a time, a separator inside a value next to two nulls, and characters that
  // XML must escape.
  BufferPoolTest() : lib_(SQLiteLibrary()) {
    lib_.CreateDatabase("Data/master.db",
                        "create table PALNO(NO001 varchar(10), NO002 varchar(20), NO003 datetime, NP002 integer);"
                        "insert into PALNO values('01', 'Day', '2004-03-01 08:30:00', 8);"
                        "insert into PALNO values('02', 'Night|late', null, null);"
                        "insert into PALNO values('03', 'a&b<c\"', '2004-03-02', 10);");
    GlobleParams->Seperator = "|";
    GlobleParams->DateFormat = "yyyy-mm-dd";
  }

  // The order by clause fixes the record order, so the tests can compare whole strings of rows.
  // The EXPECT does not stop a test when the data set is not active.
  TDataSet* Shifts() {
    TDataSet* ds = GlobleParams->DataController->QueryData(
        "select NO001, NO002, NO003, NP002 from PALNO order by NO001");
    EXPECT_TRUE(ds->Active());
    return ds;
  }

  template <class T>
  static T* AddTo(TBufferPool& buffer, const std::string& name = "") {
    auto pool = std::make_unique<T>();
    T* raw = pool.get();
    if (!name.empty()) raw->NodeName = name;
    test::Bind(*raw);
    buffer.Pools.Add(std::move(pool));
    return raw;
  }

  test::LibraryScope lib_;
};

// ---------------------------------------------------------------------------
// Distribution

TEST_F(BufferPoolTest, DistributesSectionsByName) {
  TBufferPool buffer;
  test::Bind(buffer);
  auto* condition = AddTo<TConditionPool>(buffer);
  auto* order = AddTo<TOrderListPool>(buffer);
  auto* foo1 = AddTo<TTextNodePool>(buffer, "Foo");
  auto* foo2 = AddTo<TTextNodePool>(buffer, "Foo");
  auto* lower = AddTo<TTextNodePool>(buffer, "bar");
  order->Value = "stale";

  buffer.SetXML(
      "<Request><PropertyList>NO001</PropertyList>"
      "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"01\"/></Condition>"
      "<Foo>first</Foo><Foo>second</Foo><Bar>x</Bar>"
      "<ExtendedProperties><A b=\"1\"/></ExtendedProperties></Request>");
  EXPECT_EQ(condition->Value, "((NO001 = '01'))");
  EXPECT_EQ(order->Value, "");  // no section: as Clear left it
  EXPECT_EQ(foo1->Value, "first");
  EXPECT_EQ(foo2->Value, "first");  // both read the first element of the name
  EXPECT_EQ(lower->Value, "");      // names are matched exactly
  EXPECT_EQ(buffer.ExtendedProperties, "<ExtendedProperties><A b=\"1\"/></ExtendedProperties>");
  EXPECT_EQ(buffer.Pools.Count(), 5);  // sections without a pool are ignored

  // Any root name; a request without the element empties ExtendedProperties.
  buffer.SetXML("<Service><OrderList>NO002|NO001</OrderList></Service>");
  EXPECT_EQ(condition->Value, "");
  EXPECT_EQ(order->Value, "NO002,NO001");
  EXPECT_EQ(foo1->Value, "");
  EXPECT_EQ(buffer.ExtendedProperties, "");

  // A text that does not parse reads nothing and leaves every pool cleared.
  buffer.SetXML("<Request><OrderList>NO001</OrderList>");
  EXPECT_EQ(order->Value, "");
}

// Reading `count` sections of distinct names into as many pools, on a
// document already parsed: the best of three runs.
double ReadSectionsSeconds(int count) {
  std::string text = "<Service>";
  for (int i = 0; i < count; ++i) text += "<S" + std::to_string(i) + ">v" + std::to_string(i) + "</S" + std::to_string(i) + ">";
  text += "</Service>";
  xml::Document doc = ParseXMLDocument(text);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    TBufferPool buffer;
    test::Bind(buffer);
    std::vector<TTextNodePool*> pools;
    // In reverse: each pool's section stands far from its place in the list.
    for (int i = count - 1; i >= 0; --i) {
      auto pool = std::make_unique<TTextNodePool>();
      pool->NodeName = "S" + std::to_string(i);
      pools.push_back(pool.get());
      buffer.Pools.Add(std::move(pool));
    }
    auto start = std::chrono::steady_clock::now();
    buffer.ReadSections(doc.DocumentElement());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(pools.front()->Value, "v" + std::to_string(count - 1));
    EXPECT_EQ(pools.back()->Value, "v0");
  }
  return best;
}

TEST_F(BufferPoolTest, ReadingSectionsIsLinearInTheirNumber) {
  // Both sizes go through the same function, so the fixed cost of the machine cancels out in the
  // ratio. The limit of 30 leaves room for noise above 10 and still lies well below 100.
  double small = ReadSectionsSeconds(10000);
  double large = ReadSectionsSeconds(100000);
  // Linear cost gives a ratio near 10; one look over the children per pool
  // would give about 100.
  EXPECT_LT(large / small, 30.0) << "10,000: " << small << " s, 100,000: " << large << " s";
}

TEST_F(BufferPoolTest, ASectionErrorStopsTheReading) {
  TBufferPool buffer;
  test::Bind(buffer);
  auto* condition = AddTo<TConditionPool>(buffer);
  auto* after = AddTo<TTextNodePool>(buffer, "Foo");
  after->Value = "stale";
  EXPECT_THROW(buffer.SetXML("<R><Condition><Property Name=\"A;B\" Type=\"=\" Value=\"1\"/></Condition>"
                             "<Foo>x</Foo></R>"),
               Exception);
  EXPECT_EQ(condition->Value, "");
  EXPECT_EQ(after->Value, "");  // cleared, and not read
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(BufferPoolTest, WritesTheServiceDocument) {
  TBufferPool empty;
  test::Bind(empty);
  EXPECT_EQ(empty.GetXML(), kPrologue + "<Service/>\n");

  TBufferPool buffer;

  test::Bind(buffer);
  AddTo<TDataPool>(buffer);  // no data set: writes nothing
  AddTo<TTextNodePool>(buffer, "Error");
  AddTo<TTextNodePool>(buffer, "Status")->Value = "0";
  buffer.ExtendedProperties = "<ExtendedProperties/>";
  EXPECT_EQ(buffer.GetXML(), kPrologue + "<Service><Error/><Status>0</Status></Service>\n");

  // Joined text that is not well-formed gives empty text.
  AddTo<TDefaultPool>(buffer)->Value = "<Object>";
  EXPECT_EQ(buffer.GetXML(), "");
}

TEST_F(BufferPoolTest, ExtraXMLFollowsTheSections) {
  struct WithExtra : TBufferPool {
    std::string GetExtraXML() override { return "<Extra>&amp;</Extra>"; }
  };
  WithExtra buffer;
  test::Bind(buffer);
  AddTo<TTextNodePool>(buffer, "Status")->Value = "-1";
  EXPECT_EQ(buffer.GetXML(), kPrologue + "<Service><Status>-1</Status><Extra>&amp;</Extra></Service>\n");
  EXPECT_EQ(TBufferPool().GetExtraXML(), "");
}

TEST_F(BufferPoolTest, ErrorsOfTheBufferPool) {
  TBufferPool buffer;
  test::Bind(buffer);
  try {
    buffer.GetError();
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Please implement the function: [Class=TBufferPool, function=GetError] !");
  }
  // A section that cannot be written stops the writing there.
  AddTo<TTextNodePool>(buffer);  // no name
  int later_calls = 0;
  AddTo<TDefaultPool>(buffer)->OnBeforeGetXML = [&](TBasePool&) { ++later_calls; };
  try {
    buffer.GetXML();
    ADD_FAILURE() << "nothing raised";
  } catch (const EXmlNode& e) {
    EXPECT_EQ(e.Code(), -9005);
  }
  EXPECT_EQ(later_calls, 0);
}

// ---------------------------------------------------------------------------
// The data pool over a SQLite data set

TEST_F(BufferPoolTest, DataPoolWritesRows) {
  TDataPool pool;
  test::Bind(pool);
  EXPECT_EQ(pool.NodeName, "Data");
  EXPECT_EQ(pool.GetXML(), "");  // no data set

  TDataSet* ds = Shifts();
  pool.DataSet = ds;
  // Every field in field order; a hidden one as an empty column.
  ds->FieldByName("NO003").SetVisible(false);
  EXPECT_EQ(pool.GetXML(),
            "<Data><DataSet Field=\"NO001|NO002||NP002\"><Row Data=\"01|Day||8\"/>"
            "<Row Data=\"02|Night&amp;stdd;late||\"/><Row Data=\"03|a&amp;b&lt;c&quot;||10\"/></DataSet></Data>");
  ds->FieldByName("NO003").SetVisible(true);

  pool.SetFieldList({"NO003", "NO001", "NP009"});
  EXPECT_EQ(pool.GetXML(),
            "<Data><DataSet Field=\"NO003|NO001|\"><Row Data=\"2004-03-01|01|\"/>"
            "<Row Data=\"1899-12-30|02|\"/><Row Data=\"2004-03-02|03|\"/></DataSet></Data>");

  // A pending edit is posted before writing.
  ds->First();
  ds->Edit();
  ds->FieldByName("NO001").SetAsString("09");
  pool.SetFieldList({"NO001"});
  EXPECT_EQ(pool.GetXML(),
            "<Data><DataSet Field=\"NO001\"><Row Data=\"09\"/><Row Data=\"02\"/><Row Data=\"03\"/></DataSet></Data>");
  EXPECT_EQ(ds->State(), dsBrowse);

  ds->Close();
  EXPECT_THROW(pool.GetXML(), EDatabaseError);
}

TEST_F(BufferPoolTest, DataPoolReadsRows) {
  TDataPool pool;
  test::Bind(pool);
  pool.SetXML("<Data><DataSet Field=\"NO001\"><Row Data=\"x\"/></DataSet></Data>");  // no data set: nothing

  TDataSet* ds = Shifts();
  pool.DataSet = ds;
  pool.SetFieldList({"NO001", "NO002", "NP002"});
  pool.SetXML("<Data><DataSet Field=\"NO001|NO002|NO003|NP002\">"
              "<Row Data=\"11|" + codepage::Local("早班") + "&amp;stdd;x|2004-03-05|7\"/>"
              "<Row Data=\"12|||\"/></DataSet></Data>");
  ASSERT_EQ(ds->RecordCount(), 2);
  ds->First();
  EXPECT_EQ(ds->FieldByName("NO001").AsString(), "11");
  EXPECT_EQ(ds->FieldByName("NO002").AsString(), codepage::Local("早班") + "|x");
  EXPECT_TRUE(ds->FieldByName("NO003").IsNull());  // not in the field list
  EXPECT_EQ(ds->FieldByName("NP002").AsInteger(), 7);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("NO001").AsString(), "12");
  EXPECT_TRUE(ds->FieldByName("NP002").IsNull());

  // Written back, the rows read are what the pool gives.
  EXPECT_EQ(pool.GetXML(),
            "<Data><DataSet Field=\"NO001|NO002|NP002\"><Row Data=\"11|" + codepage::Local("早班") +
                "&amp;stdd;x|7\"/><Row Data=\"12||\"/></DataSet></Data>");

  // An empty field list deletes the records and adds none.
  pool.FieldList().clear();
  pool.SetXML("<Data><DataSet Field=\"NO001\"><Row Data=\"13\"/></DataSet></Data>");
  EXPECT_TRUE(ds->IsEmpty());

  ds->Close();
  EXPECT_THROW(pool.SetXML("<Data/>"), EDatabaseError);
}

TEST_F(BufferPoolTest, DataPoolThroughATemporaryTable) {
  TDataSet* ds = Shifts();
  TDataPool pool;
  test::Bind(pool);
  pool.DataSet = ds;
  pool.Controller = GlobleParams->DataController.get();
  pool.UseTempTable = true;
  pool.SetFieldList({"NO001"});
  pool.TempTableOptions.Filter = "NO001 > '01'";
  pool.TempTableOptions.OrderBy = "NO001 desc";
  EXPECT_EQ(pool.GetXML(), "<Data><DataSet Field=\"NO001\"><Row Data=\"03\"/><Row Data=\"02\"/></DataSet></Data>");
  EXPECT_FALSE(GlobleParams->DataController->Connection->InTransaction());
}

TEST_F(BufferPoolTest, FieldListIsReplacedOnlyWhenItDiffers) {
  TDataPool pool;
  test::Bind(pool);
  pool.SetFieldList({"NO001", "NO002"});
  pool.SetFieldList({"NO002", "NO001"});
  EXPECT_EQ(pool.FieldList(), (std::vector<std::string>{"NO002", "NO001"}));
  pool.SetFieldList({"NO002"});
  EXPECT_EQ(pool.FieldList(), (std::vector<std::string>{"NO002"}));
  pool.SetFieldList({});
  EXPECT_TRUE(pool.FieldList().empty());
}

TEST_F(BufferPoolTest, ResponseWithDataSection) {
  TDataSet* ds = Shifts();
  TBufferPool output;
  test::Bind(output);
  AddTo<TDataPool>(output)->DataSet = ds;
  AddTo<TTextNodePool>(output, "Key")->Value = "NO001|NO002";
  AddTo<TTextNodePool>(output, "Error");
  AddTo<TTextNodePool>(output, "Status")->Value = "0";
  static_cast<TDataPool*>(output.Pools.Items(0))->SetFieldList({"NO001", "NP002"});
  EXPECT_EQ(output.GetXML(),
            kPrologue +
                "<Service><Data><DataSet Field=\"NO001|NP002\"><Row Data=\"01|8\"/><Row Data=\"02|\"/>"
                "<Row Data=\"03|10\"/></DataSet></Data><Key>NO001|NO002</Key><Error/><Status>0</Status>"
                "</Service>\n");
}

// ---------------------------------------------------------------------------
// The response without a DOM of the rows gives the bytes of the plain way.

struct Case {
  const char* what;
  std::string separator;
  std::vector<std::string> values;  // one record per value
  std::string before;               // a verbatim section before the data
  std::string after;                // and one after it
  // True means that both joining functions must return a document; false means that both must
  // decline and leave the work to the plain way.
  bool joined_without_row_dom;      // whether the rows' DOM can be skipped
  bool not_well_formed = false;     // the joined text does not parse
};

// The two neighbours are placed directly around the data section, so "<!--" and "-->" turn it into
// a comment. The literal "a\x01" "b" is split because "b" would otherwise be read as another hex
// digit, and the value with a NUL needs its explicit length of 3 to keep the "d".
const std::vector<Case> kCases = {
    {"markup characters", "|", {"a&b<c>d\"e'f", "x]]>y", "--", "&amp;stdd;"}, "", "", true},
    {"tab, line feed, carriage return", "|", {"tab\there", "line\nfeed\r\nend", "\r"}, "", "", true},
    {"empty and blank values", "|", {"", " ", "  \t "}, "", "", true},
    {"separator inside values", "|", {"a|b", "|", "||"}, "", "", true},
    {"separator of two characters", "||", {"a||b", "a|b", "|||"}, "", "", true},
    {"empty separator", "", {"a|b", ""}, "", "", true},
    {"Chinese text and a trail byte like the separator", "|",
     {codepage::Local("早班|晚班"), "\x81\x7C|x"}, "", "", true},
    {"bytes that are no character", "|", {"a\x81", "\xFF\xFF", "b\x80"}, "", "", true},
    {"a value like the placeholder", "|", {"<ShiftSection0x0/>"}, "<ShiftSection0x0/>", "<ShiftSection1x0/>", true},
    {"other sections with text and markup", "|", {"v"}, "text <A b=\"&amp;\"/>\n <!--c--> ",
     "<![CDATA[<x>]]>&stdd;", true},
    {"control characters and NUL are written as \"?\"", "|", {"a\x01" "b", std::string("c\0d", 3)},
     "", "", true},
    {"data inside another section's comment", "|", {"no dashes"}, "<!--", "-->", false},
    {"data inside a comment, with dashes", "|", {"a--b"}, "<!--", "-->", false, true},
    {"data inside another element", "|", {"v"}, "<Outer>", "</Outer>", false},
    {"an unbalanced neighbour", "|", {"v"}, "<Outer>", "", false, true},
};

TEST_F(BufferPoolTest, ResponseWithoutRowDomIsByteIdentical) {
  // Each case with its values once, and repeated to a few hundred records:
  // a data section that large is built into the response in place.
  for (const Case& c : kCases) {
    for (size_t copies : {size_t{1}, 300 / c.values.size() + 1}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(copies) + " copies");
      GlobleParams->Seperator = c.separator;
      TDataSet ds;
      ds.AddField("NO001", fkString, 0);
      ds.AddField("NP002", fkInteger);
      ds.CreateDataSet();
      int n = 0;
      for (size_t k = 0; k < copies; ++k) {
        for (const std::string& v : c.values) {
          ds.Append();
          ds.FieldByName("NO001").SetAsString(v);
          ds.FieldByName("NP002").SetAsInteger(++n);
          ds.Post();
        }
      }
      TBufferPool output;
      test::Bind(output);
      AddTo<TTextNodePool>(output, "Key")->Value = "K";
      AddTo<TDefaultPool>(output)->Value = c.before;
      auto* data = AddTo<TDataPool>(output);
      data->DataSet = &ds;
      AddTo<TDefaultPool>(output)->Value = c.after;
      auto* second = AddTo<TDataPool>(output);
      second->DataSet = &ds;
      second->SetFieldList({"NP002"});
      AddTo<TTextNodePool>(output, "Status")->Value = "0";

      std::vector<TResponseSection> sections;
      std::vector<TResponseSection> checked;
      std::string joined;
      for (int i = 0; i < output.Pools.Count(); ++i) {
        TBasePool* pool = output.Pools.Items(i);
        std::string text = pool->GetXML();
        joined += text;
        const bool serialised = pool == data || pool == second;
        sections.push_back({text, serialised});
        const bool well_formed = serialised && static_cast<TDataPool*>(pool)->WroteWellFormedElement(text);
        if (well_formed) {
          EXPECT_TRUE(xml::IsWellFormedElement(text)) << "the writer's word holds";
        }
        checked.push_back({std::move(text), serialised, well_formed});
      }
      const std::string plain = ServiceDocumentXML(joined);
      EXPECT_EQ(plain.empty(), c.not_well_formed);
      std::optional<std::string> fast = JoinResponseSections(sections);
      EXPECT_EQ(fast.has_value(), c.joined_without_row_dom);
      if (fast) {
        EXPECT_EQ(*fast, plain);
      }
      std::optional<std::string> in_place = JoinResponseSectionsInPlace(checked);
      EXPECT_EQ(in_place.has_value(), c.joined_without_row_dom);
      if (in_place) {
        EXPECT_EQ(*in_place, plain);
        EXPECT_EQ(checked[2].Text.empty(), copies > 1) << "the larger data section moved into the result";
        EXPECT_EQ(checked[4].Text, sections[4].Text);
      } else {
        for (size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(checked[i].Text, sections[i].Text);
      }
      EXPECT_EQ(output.GetXML(), plain);
    }
  }
}

// The same section texts give the same document, made anew when the code
// page has changed (the same bytes are other characters then).
TEST_F(BufferPoolTest, ServiceDocumentFollowsTheCodePage) {
  const std::string sections = "<Object Name=\"" + codepage::Local("班次") + "\"/><Status>0</Status>";
  // Parses anew at each call, so it shows what the current code page makes of the same bytes.
  auto direct = [&] { return ParseXMLDocument("<Service>" + sections + "</Service>").Xml(); };
  // Each change of page is followed by a comparison, the repeated names ask for the same document
  // twice in a row, and the return to GBK would expose a result kept from UTF-8.
  for (const char* page : {"GBK", "GBK", "UTF-8", "UTF-8", "GBK"}) {
    SCOPED_TRACE(page);
    codepage::SetSystemCodePage(page);
    EXPECT_EQ(ServiceDocumentXML(sections), direct());
  }
  EXPECT_EQ(ServiceDocumentXML("<Status>1</Status>"), kPrologue + "<Service><Status>1</Status></Service>\n");
}

TEST_F(BufferPoolTest, HandlersOnTheDataPoolTakeThePlainWay) {
  TDataSet ds;
  ds.AddField("NO001", fkString, 0);
  ds.CreateDataSet();
  ds.Append();
  ds.FieldByName("NO001").SetAsString("x");
  ds.Post();
  TBufferPool output;
  test::Bind(output);
  auto* data = AddTo<TDataPool>(output);
  data->DataSet = &ds;
  // A handler that makes the section something the writer never writes.
  data->OnAfterGetXML = [](TBasePool&, std::string& xml) { xml = "<Data a='1'></Data>"; };
  EXPECT_EQ(output.GetXML(), kPrologue + "<Service><Data a=\"1\"/></Service>\n");
}

// Rows written while the statement was read, lent to the response text:
// every way of asking for the text gives the bytes of the plain GetXML.
TEST_F(BufferPoolTest, LentRowsGiveTheSameTextUntilAndAfterTheyComeBack) {
  TDataSet ds;
  ds.AddField("NO001", fkString, 0);
  ds.CreateDataSet();
  auto written = [](std::vector<std::string> parts) {
    TWrittenRows rows;
    for (const std::string& part : parts) rows.Size += part.size();
    rows.Parts = std::move(parts);
    rows.WellFormed = true;
    return rows;
  };
  const std::string first = "<Data><DataSet Field=\"NO001\"><Row Data=\"a\"/><Row Data=\"b\"/></DataSet></Data>";
  const std::string second = "<Data><DataSet Field=\"NO001\"><Row Data=\"c\"/></DataSet></Data>";
  const std::string status = "<Error/><Status>0</Status>";
  const struct {
    const char* what;
    std::vector<std::string> parts;
  } cases[] = {
      {"several parts", {"<Data><DataSet Field=\"NO001\"><Row Data=\"a\"/>", "<Row Data=\"b\"/>", "</DataSet></Data>"}},
      {"one part", {first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TBufferPool output;
    test::Bind(output);
    auto* data = AddTo<TDataPool>(output);
    data->DataSet = &ds;
    AddTo<TTextNodePool>(output, "Error");
    AddTo<TTextNodePool>(output, "Status")->Value = "0";
    data->SetWrittenRows(&ds, written(c.parts));
    const std::string want = kPrologue + "<Service>" + first + status + "</Service>\n";

    std::string lent = output.LendXML();
    EXPECT_EQ(lent, want);
    // While lent, the section copies its rows from the lent text.
    EXPECT_EQ(output.GetXML(), want);
    output.GiveBack(std::move(lent));
    EXPECT_EQ(output.GetXML(), want);
    lent = output.LendXML();
    EXPECT_EQ(lent, want);

    // A text that is not the lent one changes nothing.
    output.GiveBack(std::string(lent));
    EXPECT_EQ(output.GetXML(), want);
    output.GiveBack(std::move(lent));
    lent = output.LendXML();
    EXPECT_EQ(lent, want) << "after the lent text came back";

    // Rows of a later run: the text lent before them is only freed.
    data->SetWrittenRows(&ds, written({second}));
    output.GiveBack(std::move(lent));
    EXPECT_EQ(output.GetXML(), kPrologue + "<Service>" + second + status + "</Service>\n");

    // A section that fails after the rows were lent: they come back to
    // their pool with the failure.
    auto* failing = AddTo<TBasePool>(output, "Failing");
    EXPECT_THROW(output.LendXML(), Exception);
    output.Pools.Remove(failing);
    lent = output.LendXML();
    EXPECT_EQ(lent, kPrologue + "<Service>" + second + status + "</Service>\n");
    output.GiveBack(std::move(lent));
    EXPECT_EQ(output.GetXML(), kPrologue + "<Service>" + second + status + "</Service>\n");
  }
}

}  // namespace
}  // namespace shift
