// The text, text-node, string-list and default pools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "pools/StrPools.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

class StrPoolsTest : public ::testing::Test {
 protected:
  // The separator is set after the library scope has been built, for each test anew. A test that
  // needs another one, such as the value list test, sets it itself.
  StrPoolsTest() : lib_(test::LibraryOptions().NoConfig()) { GlobleParams->Seperator = "|"; }

  test::LibraryScope lib_;
};

// A GBK character whose trail byte is "|" (0x81 0x7C).
const std::string kTrailBar = "\x81\x7C";

TEST_F(StrPoolsTest, TextNodeReading) {
  struct Row {
    const char* what;
    std::string xml;
    std::string value;
    std::string node_name;
  };
  const std::vector<Row> rows = {
      {"plain text", "<Status>0</Status>", "0", "Status"},
      {"renamed after the element read", "<Error>failed</Error>", "failed", "Error"},
      {"child text run together", "<A>x<B>y</B>z</A>", "xyz", "A"},
      {"references resolved", "<Key>a&amp;b&lt;c&#65;</Key>", "a&b<cA", "Key"},
      {"Chinese text", "<Error>" + codepage::Local("班次不存在") + "</Error>", codepage::Local("班次不存在"),
       "Error"},
      {"empty element", "<Key/>", "", "Key"},
      {"malformed text keeps the name", "<Error>x", "", "Status"},
      {"empty text keeps the name", "", "", "Status"},
      // Read as it is: the separator escape is not declared.
      {"undeclared entity", "<Error>a&stdd;b</Error>", "", "Status"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TTextNodePool pool;
    test::Bind(pool);
    pool.NodeName = "Status";
    pool.Value = "previous";
    pool.SetXML(row.xml);
    EXPECT_EQ(pool.Value, row.value);
    EXPECT_EQ(pool.NodeName, row.node_name);
  }
}

TEST_F(StrPoolsTest, TextNodeWriting) {
  struct Row {
    std::string node_name;
    std::string value;
    std::string xml;
  };
  const std::vector<Row> rows = {
      {"Status", "0", "<Status>0</Status>"},
      {"Error", "", "<Error/>"},
      {"Error", "a<b & c>d", "<Error>a&lt;b &amp; c&gt;d</Error>"},
      {"Key", "NO001,NO002", "<Key>NO001,NO002</Key>"},
      {"Error", codepage::Local("班次") + kTrailBar, "<Error>" + codepage::Local("班次") + kTrailBar + "</Error>"},
      {"Error", "line\nnext", "<Error>line\nnext</Error>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node_name + ":" + row.value);
    TTextNodePool pool;
    test::Bind(pool);
    pool.NodeName = row.node_name;
    pool.Value = row.value;
    std::string xml = pool.GetXML();
    EXPECT_EQ(xml, row.xml);
    // What is written reads back to the same pool.
    TTextNodePool back;
    test::Bind(back);
    back.SetXML(xml);
    EXPECT_EQ(back.Value, row.value);
    EXPECT_EQ(back.NodeName, row.node_name);
  }
}

TEST_F(StrPoolsTest, TextNodeWritingNeedsAnElementName) {
  struct Row {
    std::string node_name;
    int32_t code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"", -9005, "the nodeName is required !"},
      {"a b", -9009, "The node name is invalid!"},
      {"a b='1'", -9009, "The node name is invalid!"},
      {"Error ", -9009, "The node name is invalid!"},
      {"1st", -9009, "The node name is invalid!"},
      {"a><b", -9009, "The node name is invalid!"},
      {"a/><b", -9009, "The node name is invalid!"},
      {"<a", -9009, "The node name is invalid!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node_name);
    TTextNodePool pool;
    test::Bind(pool);
    pool.NodeName = row.node_name;
    pool.Value = "x";
    try {
      pool.GetXML();
      ADD_FAILURE() << "nothing raised";
    } catch (const EXmlNode& e) {
      EXPECT_EQ(e.Code(), row.code);
      EXPECT_EQ(e.Message(), row.message);
    }
  }
}

TEST_F(StrPoolsTest, StrPoolNeedsADerivedClass) {
  TBaseStrPool pool;
  test::Bind(pool);
  pool.Value = "x";
  try {
    pool.GetXML();
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(e.Message(), "Please implement the function: [Class=TBaseStrPool, function=ToXML] !");
  }
  try {
    pool.SetXML("<a/>");
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Please implement the function: [Class=TBaseStrPool, function=FromXML] !");
  }
  EXPECT_EQ(pool.Value, "");  // cleared before the read failed
}

TEST_F(StrPoolsTest, StringsAreWrittenAsAValueList) {
  struct Row {
    std::string separator;
    std::vector<std::string> items;
    std::string xml;
  };
  const std::vector<Row> rows = {
      {"|", {"A", "x|y"}, "A|x&stdd;y"},
      {"|", {}, ""},
      {"|", {"", "", ""}, "||"},
      {"|", {"a&b<c"}, "a&b<c"},
      {"", {"A", "x|y", "B"}, "Ax|yB"},
      {"||", {"a||b", "c|", "|"}, "a&stdd;b||c||||"},
      {"|", {kTrailBar + "|" + kTrailBar}, kTrailBar + "&stdd;" + kTrailBar},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("separator '" + row.separator + "', expected " + row.xml);
    GlobleParams->Seperator = row.separator;
    TBaseStringsPool pool;
    test::Bind(pool);
    pool.Strings = row.items;
    EXPECT_EQ(pool.GetXML(), row.xml);
  }
}

TEST_F(StrPoolsTest, StringsPoolErrorsAndReading) {
  TBaseStringsPool pool;
  test::Bind(pool);
  pool.Strings = {"A", "x&stdd;y"};
  try {
    pool.GetXML();
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), codepage::Local("来源字串中已经有标准分隔符[&stdd;]，将会造成数据异常！"));
  }
  // Reading clears and reads nothing.
  pool.SetXML("<PropertyList>A|B</PropertyList>");
  EXPECT_TRUE(pool.Strings.empty());
}

TEST_F(StrPoolsTest, DefaultPoolKeepsItsTextVerbatim) {
  for (std::string text : {std::string("<Object a='1'>\r\n <b/> </Object>"), std::string("not <xml &"),
                           std::string(""), codepage::Local("帮助") + kTrailBar}) {
    TDefaultPool pool;
    test::Bind(pool);
    pool.SetXML(text);
    EXPECT_EQ(pool.Value, text);
    EXPECT_EQ(pool.GetXML(), text);
  }
  TDefaultPool pool;
  test::Bind(pool);
  pool.Value = "x";
  pool.Clear();
  EXPECT_EQ(pool.GetXML(), "");
}

}  // namespace
}  // namespace shift
