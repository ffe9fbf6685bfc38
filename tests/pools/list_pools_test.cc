// The order and group list pools and the two property-list pools, with the
// separators a request may bring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "pools/ListPools.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// Each test gets a fresh fixture, so lib_ is built before the test body runs and outlives the
// pools declared in it. The tests choose GlobleParams->Seperator themselves, before a pool reads
// or writes.
class ListPoolsTest : public ::testing::Test {
 protected:
  ListPoolsTest() : lib_(test::LibraryOptions().NoConfig()) {}

  test::LibraryScope lib_;
};

// A GBK character whose trail byte is "|" (0x81 0x7C).
const std::string kTrailBar = "\x81\x7C";

TEST_F(ListPoolsTest, OrderListReadsAndWrites) {
  // Reading and writing are checked with separate values, because a text read in need not come
  // back unchanged: "a,b|c" is read as "a,b,c", where the comma from the text can no longer be
  // told from a converted separator.
  struct Row {
    std::string separator;
    std::string text;   // the element's text as read
    std::string value;  // Value after reading
    std::string written_value;
    std::string written;  // GetXML of written_value
  };
  // Separators are matched from left to right, so with "||" the text "a|||b" splits after "a" and
  // leaves "|b". With an empty separator, reading splits nothing, while writing still drops the
  // commas: "a,b,,c" becomes "abc". The kTrailBar row needs matching by character, since a byte
  // search would cut the character in two.
  const std::vector<Row> rows = {
      {"|", "NO001|NO002 desc", "NO001,NO002 desc", "NO001,NO002", "<OrderList>NO001|NO002</OrderList>"},
      {"|", "a,b|c", "a,b,c", "a,b", "<OrderList>a|b</OrderList>"},
      {"||", "a|||b", "a,|b", "a,b", "<OrderList>a||b</OrderList>"},
      {",", "a,b", "a,b", "a,b", "<OrderList>a,b</OrderList>"},
      {"", "a|b,c", "a|b,c", "a,b,,c", "<OrderList>abc</OrderList>"},
      {"|", kTrailBar + "|X", kTrailBar + ",X", kTrailBar + ",X", "<OrderList>" + kTrailBar + "|X</OrderList>"},
      {"|", "", "", "", "<OrderList/>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("separator '" + row.separator + "', text " + row.text);
    GlobleParams->Seperator = row.separator;
    TOrderListPool pool;
    test::Bind(pool);
    pool.SetXML("<OrderList>" + row.text + "</OrderList>");
    EXPECT_EQ(pool.Value, row.value);
    EXPECT_EQ(pool.NodeName, "OrderList");
    pool.Value = row.written_value;
    EXPECT_EQ(pool.GetXML(), row.written);
  }
}

TEST_F(ListPoolsTest, GroupListFollowsTheSameRules) {
  GlobleParams->Seperator = "|";
  TGroupListPool pool;
  test::Bind(pool);
  EXPECT_EQ(pool.NodeName, "GroupList");
  // Markup nested in the list adds only its text, so the b element is gone when the list is
  // written back.
  pool.SetXML("<GroupList>NO001|<b>NO002</b></GroupList>");
  EXPECT_EQ(pool.Value, "NO001,NO002");
  EXPECT_EQ(pool.NodeName, "GroupList");
  EXPECT_EQ(pool.GetXML(), "<GroupList>NO001|NO002</GroupList>");
}

TEST_F(ListPoolsTest, GetDataPropertyListSplitsNames) {
  struct Row {
    std::string separator;
    std::string text;
    std::vector<std::string> names;
  };
  // Empty names are kept at the front and in the middle, but not after a final separator: "|A"
  // gives two names, "A|" just one. Blanks around a name are trimmed.
  const std::vector<Row> rows = {
      {"|", "NO001| NO002 |NP002", {"NO001", "NO002", "NP002"}},
      {"|", "A||B", {"A", "", "B"}},
      {"|", "A|", {"A"}},
      {"|", "|A", {"", "A"}},
      {"|", "", {}},
      {"|", "a&stdd;b|c", {"a&stdd;b", "c"}},  // not unescaped
      {"||", "A|||B", {"A", "|B"}},
      {"", "A|B", {"A|B"}},
      {"|", kTrailBar + "|" + codepage::Local("班次"), {kTrailBar, codepage::Local("班次")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("separator '" + row.separator + "', text " + row.text);
    GlobleParams->Seperator = row.separator;
    TGetDataPropertyListPool pool;
    test::Bind(pool);
    // The old entry shows that reading replaces the list, even when the text is empty.
    pool.Strings = {"old"};
    pool.SetXML("<PropertyList>" + row.text + "</PropertyList>");
    EXPECT_EQ(pool.Strings, row.names);
  }
}

TEST_F(ListPoolsTest, GetDataPropertyListWritesTheBareList) {
  GlobleParams->Seperator = "|";
  TGetDataPropertyListPool pool;
  test::Bind(pool);
  EXPECT_EQ(pool.NodeName, "PropertyList");
  pool.SetXML("<PropertyList>NO001|NO002</PropertyList>");
  // The names come back without the PropertyList element that SetXML was given.
  EXPECT_EQ(pool.GetXML(), "NO001|NO002");
  // The unclosed element does not parse; this raises nothing, yet the two names read before are
  // gone.
  pool.SetXML("<PropertyList>");
  EXPECT_TRUE(pool.Strings.empty());
}

std::string Property(const std::string& attributes) { return "<Property " + attributes + "/>"; }

TEST_F(ListPoolsTest, CaculatePropertyListBuildsTheSelectList) {
  struct Row {
    const char* what;
    std::string separator;
    std::string children;
    std::string value;
  };
  // The function wraps each piece of Name separately. " A | |B|" splits into " A ", " ", "B" and
  // an empty piece; the blank ones are dropped, and the spaces around "A" and "MAX" survive into
  // the result.
  const std::vector<Row> rows = {
      {"functions and bare names", "|",
       Property("Name=\"NO001|NO002\" Type=\"SUM\"") + Property("Name=\"NP002\""), "SUM(NO001),SUM(NO002),NP002"},
      {"blank type gives bare names", "|", Property("Name=\"A|B\" Type=\"  \""), "A,B"},
      {"missing or empty name contributes nothing", "|",
       Property("Type=\"SUM\"") + Property("Name=\"\" Type=\"SUM\"") + Property("Name=\"C\""), "C"},
      {"other children are ignored", "|",
       "<property Name=\"A\"/>x<!-- c --><Other Name=\"B\"/>" + Property("Name=\"C\""), "C"},
      {"blank pieces are skipped, others kept as written", "|",
       Property("Name=\" A | |B|\" Type=\" MAX \""), " MAX ( A ), MAX (B)"},
      {"separator of two characters", "||", Property("Name=\"a|||b\""), "a,|b"},
      {"empty separator", "", Property("Name=\"a|b\" Type=\"F\""), "F(a|b)"},
      {"double-byte character", "|", Property("Name=\"" + kTrailBar + "|B\""), kTrailBar + ",B"},
      {"no children", "|", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GlobleParams->Seperator = row.separator;
    TGetCaculatePropertyListPool pool;
    test::Bind(pool);
    pool.Value = "old";
    pool.SetXML("<PropertyList>" + row.children + "</PropertyList>");
    EXPECT_EQ(pool.Value, row.value);
    // Writing gives empty text even while Value holds a select list.
    EXPECT_EQ(pool.GetXML(), "");
  }
}

}  // namespace
}  // namespace shift
