// Property definitions, the property list with its company filter and help
// text, and the object help description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/GlobleParams.h"
#include "metadata/ObjectBase.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "tests/common/LibraryScope.h"
#include "tests/common/ShiftDefinition.h"

namespace shift {
namespace {


// gtest builds a new fixture for each test, so a test may change the separator or fill lists
// without affecting the next. The member lib_ is initialised ahead of the constructor body, so
// GlobleParams is written once the library scope stands.
class MetadataTest : public ::testing::Test {
 protected:
  MetadataTest() : lib_(test::LibraryOptions().NoConfig()) { GlobleParams->Seperator = "|"; }

  // Collects the IDs by index, so comparing the result checks the order of the definitions as well
  // as which ones are there.
  std::vector<std::string> Ids(const TPropertyInfoList& list) {
    std::vector<std::string> ids;
    for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(list.Items(i).ID);
    return ids;
  }

  test::LibraryScope lib_;
};

TEST_F(MetadataTest, PropertyElementIsRead) {
  struct Case {
    const char* name;
    std::string xml;
    // Twelve values in the order of the help header. The seventh is the reverse of ReadOnly:
    // ReadOnly="Y" in the second case gives "N", its absence gives "Y".
    std::string row;  // ToHelpXML with the separator "|"
    TPropertyType type;
    // 255 for a string whatever its Size says (4 and 7 below), while the unknown type "X" keeps
    // its Size of 3.
    int32_t internal_size;
    bool is_key, has_default;
    char update;
    std::vector<std::string> values;
  };
  // Flags are not read alike: Publish="no" still publishes, whereas Update="No" yields 'N'. An
  // empty Default leaves the same row as no default, so has_default alone tells them apart. In the
  // last case the list ";a;;b;" is read as four pieces, the first empty, but the row shows "a;;b":
  // the leading empty piece leaves no trace there.
  const std::vector<Case> cases = {
      {"letters in any case, Publish other than N",
       "<Property ID=\"NO001\" Name=\"Shift\" Field=\"NO001\" Type=\"c\" Size=\"4\" Required=\"y\" "
       "IsKey=\"Y\" ValueList=\"A; B;C\" Publish=\"no\"/>",
       "<Property>NO001|Shift|C|4|Y||Y|||A;B;C||NO001</Property>", ptString, 255, true, false, 'Y',
       {"A", "B", "C"}},
      {"V is a string, written back as C",
       "<Property ID=\"A\" Type=\"V\" Size=\"7\" ReadOnly=\"Y\"/>",
       "<Property>A||C|7|N||N|||||</Property>", ptString, 255, false, false, 'Y', {}},
      {"an unknown type code", "<Property ID=\"A\" Type=\"X\" Size=\"3\"/>",
       "<Property>A||Unknown|3|N||Y|||||</Property>", ptNone, 3, false, false, 'Y', {}},
      {"no type at all, attribute names in any case, unknown ones ignored",
       "<Property id=\"B\" NAME=\"n\" caption=\"c\" min=\"1\" MAX=\"9\" desc=\"d\" field=\"F\"/>",
       "<Property>B|n|Unknown|0|N|d|Y|1|9|||F</Property>", ptNone, 0, false, false, 'Y', {}},
      {"an empty default is a default", "<Property ID=\"A\" Type=\"N\" Default=\"\"/>",
       "<Property>A||N|0|N||Y|||||</Property>", ptNumber, 0, false, true, 'Y', {}},
      {"a default value and an update marker",
       "<Property ID=\"A\" Type=\"D\" Default=\"2004\" Update=\"No\"/>",
       "<Property>A||D|0|N||Y||||2004|</Property>", ptDataTime, 0, false, true, 'N', {}},
      {"an empty update marker is Y", "<Property ID=\"A\" Type=\"I\" Update=\"\"/>",
       "<Property>A||I|0|N||Y|||||</Property>", ptImage, 0, false, false, 'Y', {}},
      {"value list pieces: empty inner piece kept, empty last piece dropped",
       "<Property ID=\"A\" Type=\"T\" ValueList=\";a;;b;\"/>",
       "<Property>A||T|0|N||Y|||a;;b||</Property>", ptText, 0, false, false, 'Y',
       {"", "a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPropertyInfoList list;
    TPropertyInfo& info = list.Add();
    info.LoadFromXML(c.xml);
    EXPECT_EQ(info.ToHelpXML(test::Params().Seperator), c.row);
    EXPECT_EQ(info.PropertyType(), c.type);
    EXPECT_EQ(info.InternalSize(), c.internal_size);
    EXPECT_EQ(info.IsKey, c.is_key);
    EXPECT_EQ(info.HasDefault, c.has_default);
    EXPECT_EQ(info.Update, c.update);
    EXPECT_EQ(info.ValueList(), c.values);
    EXPECT_TRUE(info.Publish);
  }
}

TEST_F(MetadataTest, LoadingStartsFromAResetDefinition) {
  TPropertyInfoList list;
  TPropertyInfo& info = list.Add();
  // These attributes move the flags, type, default and value list off their reset values, so the
  // checks after the second load can tell a reset from values left over.
  info.LoadFromXML("<Property ID=\"A\" Type=\"T\" IsKey=\"Y\" Default=\"x\" Publish=\"N\" "
                   "ValueList=\"a\" Update=\"N\"/>");
  ASSERT_FALSE(info.Publish);
  EXPECT_EQ(info.ToHelpXML(test::Params().Seperator), "") << "an unpublished definition has no help row";

  // The text has no element to read, so what remains afterwards is the reset itself: it is done
  // even when the parse gives nothing. TObjectHelp behaves the other way and keeps its old values
  // on such text.
  info.LoadFromXML("not xml");
  EXPECT_EQ(info.ID, "");
  EXPECT_EQ(info.PropertyType(), ptNone);
  EXPECT_FALSE(info.IsKey);
  EXPECT_FALSE(info.HasDefault);
  EXPECT_EQ(info.Default(), "");
  EXPECT_TRUE(info.ValueList().empty());
  EXPECT_TRUE(info.Publish);
  EXPECT_EQ(info.Update, 'Y');
}

TEST_F(MetadataTest, SettersChangeOnlyOnADifference) {
  TPropertyInfoList list;
  TPropertyInfo& info = list.Add();
  // A new definition already has "" as its default, so the setter sees no difference and leaves
  // HasDefault false. Loading Default="" from XML does set the flag.
  info.SetDefault("");
  EXPECT_FALSE(info.HasDefault) << "the same value is no new default";
  info.SetDefault("A");
  EXPECT_TRUE(info.HasDefault);
  info.SetPropertyType(ptNumber);
  EXPECT_EQ(info.Default(), "A") << "the type does not touch the default";
  info.SetValueList({"x", "y"});
  EXPECT_EQ(info.ValueList(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(MetadataTest, SizeThatIsNoNumberStopsTheLoad) {
  TPropertyInfoList list;
  TPropertyInfo& info = list.Add();
  // Attributes are taken in document order and applied as they are met. ID is stored, "4x" throws,
  // and Name is not reached, so a caller that catches the error holds a partly filled definition.
  EXPECT_THROW(info.LoadFromXML("<Property ID=\"A\" Size=\"4x\" Name=\"late\"/>"), EConvertError);
  EXPECT_EQ(info.ID, "A") << "attributes before Size stay";
  EXPECT_EQ(info.Name, "") << "attributes after Size are not read";

  const std::string file = lib_.Env().WriteFile(
      "Obj/Bad.xml",
      "<O><PropertyList><Property ID=\"P1\" Size=\"1\"/><Property ID=\"P2\" Size=\"\"/>"
      "<Property ID=\"P3\"/></PropertyList></O>");
  // P2 is already in the list when its Size fails, and P3 is never reached. An empty Size is an
  // error, while an absent one reads as 0.
  EXPECT_THROW(list.LoadFromFile(file), EConvertError);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"P1", "P2"}))
      << "the definitions read so far stay, the failing one half read";
}

TEST_F(MetadataTest, HelpRowEscapesTheSeparator) {
  TPropertyInfoList list;
  TPropertyInfo& info = list.Add();
  info.ID = "A";
  info.Name = "x|y";
  info.SetPropertyType(ptNumber);
  info.Size = 10;
  info.ReadOnly = true;
  EXPECT_EQ(info.ToHelpXML(test::Params().Seperator), "<Property>A|x&stdd;y|N|10|N||N|||||</Property>");

  // With no separator there is nothing to escape, so "x|y" goes out unchanged. The row is A, x|y,
  // N, 10, N for Required and N for read-only, with the empty values vanishing between them.
  GlobleParams->Seperator = "";
  EXPECT_EQ(info.ToHelpXML(test::Params().Seperator), "<Property>Ax|yN10NN</Property>")
      << "an empty separator runs the values together";

  GlobleParams->Seperator = "|";
  // Written as it is, this value would look the same as an escaped "a|b", so the row is refused
  // instead of becoming ambiguous.
  info.Desc = "a&stdd;b";
  EXPECT_THROW(info.ToHelpXML(test::Params().Seperator), Exception) << "a value holding the escape cannot be written";
}

TEST_F(MetadataTest, DefinitionFileOfTheShiftObject) {
  const std::string file = lib_.Env().WriteFile("Modi/Obj/Shift.xml", test::kShiftDefinition);
  TPropertyInfoList list;
  list.Company = "01";
  list.LoadFromFile(file);
  // NP004 is loaded and counted, yet it has no row in the help text below: three definitions give
  // two rows.
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"NO001", "NO002", "NP004"}));

  // The twelve titles stand in the order of the row values and must change together with them. A
  // list without definitions still yields this header.
  const std::string header =
      codepage::Local("<PropertyDesc>属性标识|属性名称|类型|长度|是否必输|描述信息|可否更改|"
                      "起始值|截止值|取值列表|默认值|字段名</PropertyDesc>");
  EXPECT_EQ(list.GetHelpXML(test::Params().Seperator), header +
                                   "<Property>NO001|Code|C|4|Y||Y|||||NO001</Property>"
                                   "<Property>NO002|Name|C|20|N||Y|||||NO002</Property>");

  TObjectHelp help;
  help.LoadFromXML(test::kShiftDefinition);
  EXPECT_EQ(help.ID, "SHIFT");
  EXPECT_EQ(help.Name, "Shift");
  EXPECT_EQ(help.Desc, "Work shifts");
  EXPECT_EQ(help.HelpInfo, (std::vector<std::string>{"Reads the shift master."}));

  list.LoadFromFile(file);
  EXPECT_EQ(list.Count(), 3) << "a second load replaces the list";

  TPropertyInfoList empty;
  EXPECT_EQ(empty.GetHelpXML(test::Params().Seperator), header);
}

TEST_F(MetadataTest, WhereThePropertyListIsFound) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // The search starts below the root and goes depth first. In the third case the list nested in X
  // comes before the one directly under the root, so "A" is found and "B" is not. Element names
  // are matched exactly: "property" is skipped.
  const std::vector<Case> cases = {
      {"the root itself is not found", "<PropertyList><Property ID=\"A\"/></PropertyList>", {}},
      {"two levels below the root",
       "<O><Group><PropertyList><Property ID=\"A\"/></PropertyList></Group></O>", {"A"}},
      {"only the first list, in document order",
       "<O><X><PropertyList><Property ID=\"A\"/></PropertyList></X>"
       "<PropertyList><Property ID=\"B\"/></PropertyList></O>",
       {"A"}},
      {"only Property children",
       "<O><PropertyList><Property ID=\"A\"/><property ID=\"B\"/><X><Property ID=\"C\"/></X>"
       "</PropertyList></O>",
       {"A"}},
      {"not well-formed", "<O><PropertyList><Property ID=\"A\"/></O>", {}},
      {"no list", "<O/>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPropertyInfoList list;
    // The old entry makes the empty expectations meaningful: a file that is not well-formed, or
    // has no list, must still clear what was there.
    list.Add().ID = "old";
    list.LoadFromFile(lib_.Env().WriteFile("Obj/Case.xml", c.text));
    EXPECT_EQ(Ids(list), c.ids);
  }
  TPropertyInfoList list;
  list.Add();
  list.LoadFromFile(lib_.Root() + "Obj/Missing.xml");
  EXPECT_EQ(list.Count(), 0) << "a missing file empties the list";
}

TEST_F(MetadataTest, CompanyFilter) {
  // LoadFromXML takes the Property children of the root itself, unlike LoadFromFile, which does
  // not find a PropertyList that is the root.
  const std::string xml =
      "<PropertyList><Property ID=\"ALL\"/><Property ID=\"EMPTY\" Company=\"\"/>"
      "<Property ID=\"BLANK\" Company=\" \"/><Property ID=\"C01\" Company=\"01\"/>"
      "<Property ID=\"LOWER\" company=\"02\"/></PropertyList>";
  struct Case {
    std::string factory;
    std::vector<std::string> ids;
  };
  // The company is compared as exact text: "1" and " 01" both lose C01, and an empty factory does
  // not mean all companies. LOWER passes for factory "01" although its value is "02", because the
  // filter looks for the attribute name "Company" in that very case.
  const std::vector<Case> cases = {
      {"01", {"ALL", "EMPTY", "BLANK", "C01", "LOWER"}},
      {"1", {"ALL", "EMPTY", "BLANK", "LOWER"}},
      {" 01", {"ALL", "EMPTY", "BLANK", "LOWER"}},
      {"", {"ALL", "EMPTY", "BLANK", "LOWER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("factory [" + c.factory + "]");
    TPropertyInfoList list;
    list.Company = c.factory;
    list.LoadFromXML(xml);
    EXPECT_EQ(Ids(list), c.ids);
  }
  TPropertyInfoList list;
  list.Company = "01";
  list.LoadFromXML(xml);
  EXPECT_EQ(list.Items(4).Company, "02") << "the attribute is read in any case, filtered exactly";
}

TEST_F(MetadataTest, FindByFieldIgnoresAsciiCase) {
  TPropertyInfoList list;
  // Both fields match "No001" when case is ignored, and the first in list order wins. No match
  // gives a null pointer, whereas an index past the end, here 2 with two entries, throws.
  list.LoadFromXML("<L><Property ID=\"1\" Field=\"NO001\"/><Property ID=\"2\" Field=\"no001\"/></L>");
  ASSERT_NE(list.FindByField("No001"), nullptr);
  EXPECT_EQ(list.FindByField("No001")->ID, "1");
  EXPECT_EQ(list.FindByField("NO009"), nullptr);
  EXPECT_THROW(list.Items(2), EListError);
}

TEST_F(MetadataTest, ObjectHelpLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"CR LF, a final break adds nothing", "<O><HelpInfo>a\r\nb\r\n</HelpInfo></O>", {"a", "b"}},
      {"LF and an empty line", "<O><HelpInfo>a\n\nb</HelpInfo></O>", {"a", "", "b"}},
      {"no HelpInfo", "<O ID=\"X\"/>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TObjectHelp help;
    // Lines from an earlier load must not survive, which the case without HelpInfo shows by
    // expecting an empty list.
    help.HelpInfo = {"old"};
    help.LoadFromXML(c.text);
    EXPECT_EQ(help.HelpInfo, c.lines);
  }
  TObjectHelp help;
  help.LoadFromXML("<O ID=\"X\" Name=\"N\"><HelpInfo>h</HelpInfo></O>");
  help.LoadFromXML("<O");
  EXPECT_EQ(help.ID, "X") << "text without a root element changes nothing";
  EXPECT_EQ(help.HelpInfo, (std::vector<std::string>{"h"}));
  help.LoadFromXML("<O Name=\"M\"/>");
  EXPECT_EQ(help.ID, "") << "absent attributes become empty";
  EXPECT_EQ(help.Name, "M");
}

TEST_F(MetadataTest, FileIsReadAsSystemCodePageBytes) {
  GlobleParams->Seperator = "|";
  // GBK text in a file that declares GB2312. The trail byte of 0x81 0x7C is
  // "|" and is no separator.
  const std::string name = "\x81\x7C" + codepage::Local("班次|夜");
  const std::string file = lib_.Env().WriteFile(
      "Obj/Gbk.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?><O><PropertyList>"
                     "<Property ID=\"A\" Name=\"" + name + "\"/></PropertyList></O>");
  TPropertyInfoList list;
  list.LoadFromFile(file);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0).Name, name);
  // Escaping has to step by character, not by byte. The 0x7C inside the first character stays, and
  // the real "|" further on becomes "&stdd;"; a plain byte replacement would tear the first
  // character apart.
  EXPECT_EQ(list.Items(0).ToHelpXML(test::Params().Seperator),
            "<Property>A|\x81\x7C" + codepage::Local("班次&stdd;夜") + "|Unknown|0|N||Y|||||</Property>");
}

}  // namespace
}  // namespace shift
