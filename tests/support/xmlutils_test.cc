#include "support/XmlUtils.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"
#include "platform/Error.h"

namespace shift {
namespace {

const std::string kBoth =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";
// "班次" (shift) in GBK, and a GBK character whose trail byte is "|".
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
const std::string kTrailPipe = "\x81\x7C";

class XmlUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
};

TEST_F(XmlUtilsTest, NormalizeXMLHeader) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string pad(100, ' ');
  const Case cases[] = {
      {"bare element", "<a/>", kBoth + "<a/>"},
      {"declaration without encoding", "<?xml version=\"1.0\"?><a/>", kBoth + "<a/>"},
      {"declaration with encoding",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"capital declaration keeps its encoding in any case",
       "<?XML version=\"1.0\" ENCODING=\"gbk\"?><a/>",
       "<?XML version=\"1.0\" ENCODING=\"gbk\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"own document type, no declaration", "<!DOCTYPE x><a/>",
       "<?xml version=\"1.0\" encoding=\"GB2312\"?><!DOCTYPE x><a/>"},
      {"declaration and own document type",
       "<?xml version=\"1.0\"?><!doctype x><a/>",
       "<?xml version=\"1.0\" encoding=\"GB2312\"?><!doctype x><a/>"},
      {"everything present", kBoth + "<a/>", kBoth + "<a/>"},
      {"CR LF before encoding",
       "<?xml version=\"1.0\"\r\nencoding=\"GBK\"?><a/>",
       "<?xml version=\"1.0\"\r\nencoding=\"GBK\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"CR LF before ?>",
       "<?xml version=\"1.0\"\r\n?><a/>",
       "<?xml version=\"1.0\"\r\n encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"CR LF inside the name of the encoding attribute",
       "<?xml version=\"1.0\" encod\r\ning=\"GBK\"?><a/>",
       "<?xml version=\"1.0\" encod\r\ning=\"GBK\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"leading blanks before the declaration",
       "  \r\n<?xml version=\"1.0\"?><a/>",
       "  \r\n<?xml version=\"1.0\" encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"document type after the first 100 bytes is not seen", "<!--" + pad + "--><!DOCTYPE x><a/>",
       kBoth + "<!--" + pad + "--><!DOCTYPE x><a/>"},
      {"encoding after the first 100 bytes is not seen",
       "<?xml version=\"1.0\"" + pad + "encoding=\"GBK\"?><a/>",
       "<?xml version=\"1.0\"" + pad +
           "encoding=\"GBK\" encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]><a/>"},
      {"declaration without ?>", "<?xml version=\"1.0\"<a/>", "<?xml version=\"1.0\"<a/>"},
      {"empty text", "", kBoth},
      {"GBK text", "<" + kGbkShift + "/>", kBoth + "<" + kGbkShift + "/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeXMLHeader(c.text), c.expected) << c.name;
}

TEST_F(XmlUtilsTest, ParseXMLDocumentDeclaresTheSeparatorEscape) {
  xml::Document doc = ParseXMLDocument("<Data>x|a&stdd;b</Data>");
  xml::Node root = doc.DocumentElement();
  ASSERT_TRUE(root);
  EXPECT_EQ(GetNodeText(root), "x|a&stdd;b");
  std::string text = GetNodeText(root);
  EXPECT_EQ(DecodeSeparator(text.substr(text.find('|') + 1), "|"), "a|b");

  // Without the declaration the reference is not well-formed.
  EXPECT_FALSE(LoadXMLDocument("<Data>a&stdd;b</Data>").DocumentElement());
  EXPECT_FALSE(ParseXMLDocument("<!DOCTYPE x><Data>a&stdd;b</Data>").DocumentElement());
  for (const char* text : {"", "<a>", "<a></b>"}) {
    EXPECT_NO_THROW(EXPECT_FALSE(ParseXMLDocument(text).DocumentElement()) << text);
  }
  // The "GB2312" label of the added declaration does not decide the
  // decoding of GBK text.
  EXPECT_EQ(GetNodeText(ParseXMLDocument("<a>" + kGbkShift + "</a>").DocumentElement()), kGbkShift);
  EXPECT_FALSE(CreateXMLDocument().DocumentElement());
}

TEST_F(XmlUtilsTest, ChildAndAttributeHelpers) {
  xml::Document doc = ParseXMLDocument(
      "<Request><Seperator>|</Seperator><Memo>a\nb</Memo><E a=\"1\" b=\"\"/></Request>");
  xml::Node root = doc.DocumentElement();
  EXPECT_EQ(GetChildText(root, "Seperator"), "|");
  EXPECT_EQ(GetChildText(root, "Memo"), "a\nb");
  EXPECT_EQ(GetChildText(root, "Missing"), "");
  EXPECT_FALSE(FindChildNode(root, "Missing", false));
  EXPECT_EQ(root.ChildCount(), 3u);

  // SetChildText of a path that matches nothing appends the element last.
  xml::Node added = SetChildText(root, "Missing", "v&<");
  EXPECT_EQ(root.ChildCount(), 4u);
  EXPECT_TRUE(root.LastChild() == added);
  EXPECT_EQ(GetChildText(root, "Missing"), "v&<");
  // An existing child is found and its content replaced.
  SetChildText(root, "Memo", kGbkShift);
  EXPECT_EQ(root.SelectSingleNode("Memo").Xml(), "<Memo>" + kGbkShift + "</Memo>");
  EXPECT_EQ(root.ChildCount(), 4u);

  xml::Node e = FindChildNode(root, "E", false);
  EXPECT_EQ(GetAttributeText(e, "a"), "1");
  EXPECT_EQ(GetAttributeText(e, "b"), "");
  EXPECT_EQ(GetAttributeText(e, "c"), "");
  EXPECT_EQ(GetAttributeText(e, "A"), "");  // names are matched with letter case
  EXPECT_EQ(GetAttributeText(xml::Node(), "a"), "");
  EXPECT_EQ(GetChildText(xml::Node(), "a"), "");

  // A name that cannot become an element is the DOM's error.
  EXPECT_THROW(SetChildText(root, "1bad", "x"), EXmlError);
  EXPECT_THROW(FindChildNode(xml::Node(), "a", true), EXmlError);
}

std::string SeparatorError(const std::string& separator) {
  return codepage::Local("来源字串中已经有标准分隔符[") + separator +
         codepage::Local("]，将会造成数据异常！");
}

TEST_F(XmlUtilsTest, EncodeAndDecodeSeparator) {
  struct Case {
    const char* name;
    std::string value;
    std::string separator;
    std::string encoded;
  };
  const Case cases[] = {
      {"plain", "a|b|c", "|", "a&stdd;b&stdd;c"},
      {"nothing to escape", "abc", "|", "abc"},
      {"empty value", "", "|", ""},
      {"separator at both ends", "|a|", "|", "&stdd;a&stdd;"},
      {"longer separator, no overlap", "a,,,b", ",,", "a&stdd;,b"},
      {"letter case counts", "aXbxc", "x", "aXb&stdd;c"},
      {"GBK trail byte is no separator", "a" + kTrailPipe + "|b", "|", "a" + kTrailPipe + "&stdd;b"},
      {"GBK separator", "a" + kGbkShift + "b", kGbkShift, "a&stdd;b"},
      {"GBK text around", kGbkShift + "|" + kGbkShift, "|", kGbkShift + "&stdd;" + kGbkShift},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeSeparator(c.value, c.separator), c.encoded) << c.name;
    EXPECT_EQ(DecodeSeparator(c.encoded, c.separator), c.value) << c.name;
  }
  EXPECT_EQ(EncodeSeparator("a|b", ""), "a|b");
  EXPECT_EQ(DecodeSeparator("a&stdd;b", ""), "ab");
  // After the lead byte 0x81 the "&" is a trail byte: no escape starts there.
  EXPECT_EQ(DecodeSeparator("\x81&stdd;", "|"), "\x81&stdd;");
  EXPECT_EQ(DecodeSeparator("\x81\x40&stdd;", "|"), "\x81\x40|");
}

TEST_F(XmlUtilsTest, SeparatorErrors) {
  struct Case {
    const char* name;
    bool encode;
    std::string value;
    std::string separator;
    std::string message;
  };
  const Case cases[] = {
      {"encoding a value that holds the escape", true, "a&stdd;b", "|", SeparatorError("&stdd;")},
      {"... also with an empty separator", true, "&stdd;", "", SeparatorError("&stdd;")},
      {"decoding a value that holds the separator", false, "a|b", "|", SeparatorError("|")},
      {"GBK separator", false, "a" + kGbkShift, kGbkShift, SeparatorError(kGbkShift)},
  };
  for (const Case& c : cases) {
    try {
      c.encode ? EncodeSeparator(c.value, c.separator) : DecodeSeparator(c.value, c.separator);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EPlatformError&) {
      ADD_FAILURE() << c.name << ": a platform error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
      EXPECT_EQ(e.Code(), 0) << c.name;
      EXPECT_STREQ(e.ClassName(), "Exception") << c.name;
    }
  }
  // The message is GBK text: "来源" is C0 B4 D4 B4.
  EXPECT_EQ(SeparatorError("|").substr(0, 4), "\xC0\xB4\xD4\xB4");
  // The separator found only on a trail byte is no error.
  EXPECT_EQ(DecodeSeparator("a" + kTrailPipe, "|"), "a" + kTrailPipe);
}

}  // namespace
}  // namespace shift
