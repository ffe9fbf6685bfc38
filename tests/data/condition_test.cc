// The translation of condition sections into SQL text: keyword conversion,
// the comparison forms, the joining of levels, and the rejection of every
// operator, column name and connector that may not reach the SQL text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ConditionSQL.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "pools/ConditionPools.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// Each test gets a library of its own, started without a configuration file. lib_ is built in the
// initializer list because the constructor body already writes to GlobleParams, which starting the
// library sets up.
class ConditionTest : public ::testing::Test {
 protected:
  ConditionTest() : lib_(test::LibraryOptions().NoConfig()) { GlobleParams->Seperator = "|"; }

  test::LibraryScope lib_;
};

// The three texts go into the attributes as they are, so the caller does the XML escaping: the
// operator <> is passed as &lt;&gt;, while an apostrophe needs nothing inside the double quotes.
std::string Prop(const std::string& name, const std::string& type, const std::string& value) {
  return "<Property Name=\"" + name + "\" Type=\"" + type + "\" Value=\"" + value + "\"/>";
}

// The section has no Type, so its group adds neither parentheses nor blanks of its own, and the
// result opens with just two parentheses, the section's and the first property's. The inner group
// stands at a level joined by "and", where a nested group is put in as " (...) "; together with
// the blank after the connector that gives the two blanks in "and  ((NO003".
const std::string kWorkedExample =
    "<Condition><Group Type=\"and\">" + Prop("NO001", "EQUAL", "A01") +
    Prop("NO002", "LIKE", "%day%") + Prop("NP002", "BETWEEN", "0800|1200") +
    "<Group Type=\"or\">" + Prop("NO003", "IN", "1|2|3") + Prop("NP003", "NOT IN", "x") +
    "</Group></Group></Condition>";

// One row: separator becomes GlobleParams->Seperator while the row runs, and sql is compared
// exactly, so its single and double blanks count.
struct Translation {
  const char* what;
  std::string separator;
  std::string xml;
  std::string sql;
};

// A GBK character whose trail byte is "|" (0x81 0x7C).
const std::string kTrailBar = "\x81\x7C";

// Only "in", "not in" and "between" split the value at the separator. The split comes before
// &stdd; is turned into the separator, so " a&stdd;b | it's " gives two items, 'a|b' and 'it''s',
// not three. List items are trimmed, but "between" keeps blanks: " 0800 | 1200" gives ' 0800 ' and
// ' 1200'. With an empty separator nothing is split and &stdd; vanishes, so "1|2&stdd;" becomes
// '1|2'. The second byte of kTrailBar equals "|" but belongs to a character, so the value must not
// be cut there.
const std::vector<Translation> kTranslations = {
    {"worked example", "|", kWorkedExample,
     "((NO001 = 'A01') and (NO002 like '%day%') and (NP002 between '0800' and '1200') and  "
     "((NO003 in ('1','2','3')) or (NP003 not in ('x'))) )"},
    // Levels and connectors
    {"empty section", "|", "<Condition/>", ""},
    {"blank names and types are skipped", "|",
     "<Condition>" + Prop(" ", "=", "1") + Prop("A", "  ", "1") + "<Property Type=\"=\"/></Condition>", ""},
    {"single property under the section", "|", "<Condition>" + Prop("NO001", "=", "A01") + "</Condition>",
     "((NO001 = 'A01'))"},
    {"section connector", "|",
     "<Condition Type=\" OR \">" + Prop("A", "=", "1") + Prop("B", "&lt;&gt;", "2") + "</Condition>",
     "((A = '1') OR (B <> '2'))"},
    {"blank connector joins with two blanks", "|",
     "<Condition>" + Prop("A", "=", "1") + Prop("B", "=", "2") + "</Condition>", "((A = '1')  (B = '2'))"},
    {"a group at a blank level empties the connector", "|",
     "<Condition>" + Prop("A", "=", "1") + "<Group Type=\"and\">" + Prop("B", "=", "2") + "</Group>" +
         Prop("C", "=", "3") + "</Condition>",
     "((A = '1')(B = '2')(C = '3'))"},
    {"an empty group appends nothing", "|",
     "<Condition Type=\"and\"><Group Type=\"or\"/>" + Prop("A", "=", "1") + "<Group/></Condition>",
     "((A = '1'))"},
    {"element names in any case, other nodes ignored", "|",
     "<Condition Type=\"and\"><!-- c -->text<property Name=\"A\" Type=\"=\" Value=\"1\"/>"
     "<GROUP Type=\"or\">" + Prop("B", "=", "2") + "</GROUP><Other Name=\"C\" Type=\"=\" Value=\"3\"/></Condition>",
     "((A = '1') and  ((B = '2')) )"},
    // Keywords
    {"keywords in any case and with inner blanks", "|",
     "<Condition><Group Type=\"and\">" + Prop("A", " Not  In ", "1") + Prop("B", "not  in", "2") +
         Prop("C", " equal ", "3") + Prop("D", "LessEqualThan", "4") + Prop("E", "BigThan", "5") + "</Group></Condition>",
     "((A not in ('1')) and (B not in ('2')) and (C = '3') and (D <= '4') and (E > '5'))"},
    {"an operator under the section keeps its own case", "|",
     "<Condition>" + Prop("NO002", " LIKE ", "%day%") + "</Condition>", "((NO002 LIKE '%day%'))"},
    // Values
    {"quotes are doubled", "|", "<Condition>" + Prop("A", "=", "O'Brien") + "</Condition>", "((A = 'O''Brien'))"},
    {"a value cannot end its literal", "|", "<Condition>" + Prop("A", "=", "' or '1'='1") + "</Condition>",
     "((A = ''' or ''1''=''1'))"},
    {"between keeps blanks inside the literals", "|",
     "<Condition>" + Prop("NP002", "between", " 0800 | 1200") + "</Condition>",
     "((NP002 between ' 0800 ' and ' 1200'))"},
    {"between with one piece", "|", "<Condition>" + Prop("NP002", "between", "0800") + "</Condition>",
     "((NP002 between '0800' and ''))"},
    {"in with an empty item", "|", "<Condition>" + Prop("A", "in", "1||3") + "</Condition>",
     "((A in ('1','','3')))"},
    {"in with an empty value", "|", "<Condition>" + Prop("A", "in", "") + "</Condition>", "((A in ()))"},
    {"in items are trimmed, unescaped and quoted", "|",
     "<Condition>" + Prop("A", "not in", " a&stdd;b | it's ") + "</Condition>",
     "((A not in ('a|b','it''s')))"},
    {"between pieces are unescaped", "|",
     "<Condition>" + Prop("A", "between", "a&stdd;b|c") + "</Condition>", "((A between 'a|b' and 'c'))"},
    {"other operators take the value whole", "|",
     "<Condition>" + Prop("A", "=", "a|b&stdd;c") + "</Condition>", "((A = 'a|b&stdd;c'))"},
    {"separator of two characters", "||", "<Condition>" + Prop("A", "in", "1||2|3") + "</Condition>",
     "((A in ('1','2|3')))"},
    {"empty separator", "", "<Condition>" + Prop("A", "in", "1|2&stdd;") + Prop("B", "between", "x|y") +
     "</Condition>", "((A in ('1|2'))  (B between 'x|y' and ''))"},
    {"no separator inside a double-byte character", "|",
     "<Condition>" + Prop("A", "in", kTrailBar + "|B") + "</Condition>",
     "((A in ('" + kTrailBar + "','B')))"},
    {"dotted column names", "|", "<Condition>" + Prop(" PALNO.NO001 ", "=", "1") + "</Condition>",
     "((PALNO.NO001 = '1'))"},
    // Texts that do not parse
    {"malformed text", "|", "<Condition>", ""},
    {"empty text", "|", "", ""},
};

TEST_F(ConditionTest, Translations) {
  for (const Translation& row : kTranslations) {
    SCOPED_TRACE(row.what);
    // Params() and Bind take the separator from GlobleParams, so it has to be in place before
    // either is called.
    GlobleParams->Seperator = row.separator;
    std::string converted = row.xml;
    // ConditionToSQL does not accept keywords such as EQUAL, so the text is converted in place
    // first. The pools below are given the unconverted row.xml and have to cover this step
    // themselves.
    TConditionTypeConverter::Convert(converted);
    EXPECT_EQ(ConditionToSQL(converted, test::Params().Seperator), row.sql);

    // The pools reach the same text on one parse.
    TConditionPool condition;
    test::Bind(condition);
    condition.SetXML(row.xml);
    EXPECT_EQ(condition.Value, row.sql);
    // The pool holds the translation, not its source: GetXML gives nothing back after SetXML.
    EXPECT_EQ(condition.GetXML(), "");
    TGroupConditionPool group;
    test::Bind(group);
    group.SetXML(row.xml);
    EXPECT_EQ(group.Value, row.sql);
  }
}

// The text in rejected includes the quotation marks, so the message must quote exactly this text
// and not a longer one that contains it.
struct Rejection {
  const char* what;
  std::string xml;
  // The text the message must quote.
  std::string rejected;
};

// Operators are trimmed and runs of blanks collapsed before the check, so " not   like " is
// reported as "not like"; a tab does not count as a blank and keeps the operator from passing as
// "not in". Column names lose only their outer blanks: " NO 001 " is reported as "NO 001". An
// element named "group" still counts as a level, but Convert looks for "Group" exactly and leaves
// the EQUAL below it unconverted.
const std::vector<Rejection> kRejections = {
    // Operators
    {"keyword not inside a group", "<Condition>" + Prop("NO001", "EQUAL", "A01") + "</Condition>", "\"EQUAL\""},
    {"keyword below a group named in another case",
     "<Condition><group Type=\"and\">" + Prop("A", "EQUAL", "1") + "</group></Condition>", "\"EQUAL\""},
    {"unknown operator", "<Condition>" + Prop("A", "==", "1") + "</Condition>", "\"==\""},
    {"operator with SQL after it", "<Condition>" + Prop("A", "= '1' or 1=1 --", "1") + "</Condition>",
     "\"= '1' or 1=1 --\""},
    {"collapsed operator that is none", "<Condition>" + Prop("A", " not   like ", "1") + "</Condition>",
     "\"not like\""},
    {"tab inside an operator", "<Condition>" + Prop("A", "not&#9;in", "1") + "</Condition>", "\"not\tin\""},
    // Column names
    {"column with a semicolon", "<Condition>" + Prop("NO001;drop table PALNO", "=", "1") + "</Condition>",
     "\"NO001;drop table PALNO\""},
    {"column with a blank inside", "<Condition>" + Prop(" NO 001 ", "=", "1") + "</Condition>", "\"NO 001\""},
    {"column with a quote", "<Condition>" + Prop("a'b", "like", "1") + "</Condition>", "\"a'b\""},
    {"column with brackets", "<Condition>" + Prop("[NO001]", "=", "1") + "</Condition>", "\"[NO001]\""},
    {"column with Chinese text", "<Condition>" + Prop(codepage::Local("班次"), "=", "1") + "</Condition>",
     "\"" + codepage::Local("班次") + "\""},
    // Connectors
    {"unknown connector at a level that joins",
     "<Condition><Group Type=\"xor\">" + Prop("A", "=", "1") + Prop("B", "=", "2") + "</Group></Condition>",
     "\"xor\""},
    {"connector with SQL in it",
     "<Condition Type=\"or 1=1 or\">" + Prop("A", "=", "1") + "<Group Type=\"and\">" + Prop("B", "=", "2") +
         "</Group></Condition>",
     "\"or 1=1 or\""},
};

TEST_F(ConditionTest, Rejections) {
  for (const Rejection& row : kRejections) {
    SCOPED_TRACE(row.what);
    try {
      std::string converted = row.xml;
      TConditionTypeConverter::Convert(converted);
      ConditionToSQL(converted, test::Params().Seperator);
      // Reached only when neither call threw. The failure is non-fatal, so the pool is still
      // checked for this row.
      ADD_FAILURE() << "not rejected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Code(), 0);
      EXPECT_NE(e.Message().find(row.rejected), std::string::npos) << e.Message();
    }
    TConditionPool pool;
    test::Bind(pool);
    EXPECT_THROW(pool.SetXML(row.xml), Exception);
    // No part of a condition may stay behind when SetXML throws.
    EXPECT_EQ(pool.Value, "");
  }
}

TEST_F(ConditionTest, UnusedConnectorIsNotChecked) {
  // A level with one piece joins nothing, whatever its "Type".
  EXPECT_EQ(ConditionToSQL("<Condition Type=\"xor\">" + Prop("A", "=", "1") + "</Condition>", test::Params().Seperator),
            "((A = '1'))");
  // The section's connector is not blank here, so the lone group keeps its blanks and parentheses,
  // unlike at a level without a Type: "((A = '1'))" goes in as " ((A = '1')) " between the
  // section's own pair.
  EXPECT_EQ(ConditionToSQL("<Condition Type=\"xor\"><Group Type=\"and\">" + Prop("A", "=", "1") +
                           "</Group></Condition>", test::Params().Seperator),
            "( ((A = '1')) )");
}

// Convert changes the Type of a Property inside a Group, nested groups included. " Not  In "
// becomes "not in", while " odd  one " is no keyword and keeps even its blanks. The Type of
// Condition and of Group stays, and so does the EQUAL directly under the section, although they
// spell keywords. The XML declaration is gone from the result.
TEST_F(ConditionTest, ConvertRewritesOnlyGroupedPropertyTypes) {
  std::string xml =
      "<?xml version=\"1.0\"?><Condition Type=\"EQUAL\"><Group Type=\"LIKE\">"
      "<Property Name=\"A\" Type=\" Not  In \" Value=\"1\"/><Property Name=\"B\" Type=\" odd  one \"/>"
      "<Group><Property Type=\"between\"/></Group></Group><Property Type=\"EQUAL\"/></Condition>";
  TConditionTypeConverter::Convert(xml);
  EXPECT_EQ(xml,
            "<Condition Type=\"EQUAL\"><Group Type=\"LIKE\">"
            "<Property Name=\"A\" Type=\"not in\" Value=\"1\"/><Property Name=\"B\" Type=\" odd  one \"/>"
            "<Group><Property Type=\"between\"/></Group></Group><Property Type=\"EQUAL\"/></Condition>");

  // Text that does not parse comes back unchanged and without an exception; ConditionToSQL then
  // gives "" for such text, as the malformed row of kTranslations shows.
  std::string malformed = "<Condition><Group>";
  TConditionTypeConverter::Convert(malformed);
  EXPECT_EQ(malformed, "<Condition><Group>");
}

TEST_F(ConditionTest, ReadingAgainReplacesTheCondition) {
  TConditionPool pool;
  test::Bind(pool);
  pool.SetXML("<Condition>" + Prop("A", "=", "1") + "</Condition>");
  EXPECT_EQ(pool.Value, "((A = '1'))");
  pool.SetXML("<Condition/>");
  EXPECT_EQ(pool.Value, "");
  pool.SetXML("<Condition>" + Prop("A", "=", "1") + "</Condition>");
  // The pool holds "((A = '1'))" at this point. The failed read must empty it, so that a caller
  // who catches the exception is not left with the condition of the earlier text.
  EXPECT_THROW(pool.SetXML("<Condition>" + Prop("A", "EQUAL", "1") + "</Condition>"), Exception);
  EXPECT_EQ(pool.Value, "");
}

// Letters, digits, underscores and dots pass, and a leading digit is accepted ("9"). The rule does
// not trim: " A" fails here although " PALNO.NO001 " translates, because the translation removes
// the outer blanks before the name is judged. A plain TEST is enough, as the rule works on its
// argument without a started library.
TEST(ColumnNameTest, Rule) {
  for (const char* ok : {"A", "NO001", "PALNO.NO001", "_x", "a.b.c", "9"}) EXPECT_TRUE(IsColumnName(ok)) << ok;
  for (const char* bad : {"", " A", "A ", "A-B", "A;", "A'", "A\"", "(A)", "A*", "A\tB"})
    EXPECT_FALSE(IsColumnName(bad)) << bad;
}

}  // namespace
}  // namespace shift
