/*
 * Checks the XML helpers, mostly with GBK as the system code page: completing a text's header,
 * parsing, reading and changing nodes, the separator escape, the limits on requests and the direct
 * writing of text elements. Expected results are fixed strings or the outcome of a plainer route:
 * ParseRequestXML is measured against ParseXMLDocument, and AppendTextElement against an element
 * built in the DOM. The request tests pass their limits as a value and turn a raised error into
 * text with Refusal; a few also bound the time, so that a refusal has to come before the costly
 * work.
 */
#include "support/XmlUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "support/GatewayConfigU.h"

namespace shift {
namespace {

// Both additions together. The entity is declared as &amp;stdd; so that a reference &stdd; expands
// to the same six characters as plain text, and the escape is still there for DecodeSeparator
// after the parse.
const std::string kBoth =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";
// "班次" (shift) in GBK, and a GBK character whose trail byte is "|".
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
const std::string kTrailPipe = "\x81\x7C";

class XmlUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  // One test switches between code pages, so GBK is put back even when a fatal assertion ends it
  // early.
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
};

TEST_F(XmlUtilsTest, NormalizeXMLHeader) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // As long as the stretch that is searched, so whatever follows it lies beyond the first 100
  // bytes.
  const std::string pad(100, ' ');
  // The encoding and the document type are added independently, each only if its own search finds
  // none. The encoding goes in before the closing ?>, so a declaration without it is returned
  // unchanged; the document type follows the declaration. Line breaks do not hide a name, as the
  // split word encoding shows, and blanks before the declaration stay.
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
  // Decoding works on the part after the separator, because DecodeSeparator raises an error for a
  // value that still contains one.
  EXPECT_EQ(DecodeSeparator(text.substr(text.find('|') + 1), "|"), "a|b");

  // Without the declaration the reference is not well-formed.
  EXPECT_FALSE(LoadXMLDocument("<Data>a&stdd;b</Data>").DocumentElement());
  // A document type of the text's own keeps the usual one from being added, so stdd is undeclared
  // here.
  EXPECT_FALSE(ParseXMLDocument("<!DOCTYPE x><Data>a&stdd;b</Data>").DocumentElement());
  // Unparsable text gives a document without a root instead of an exception; callers have to test
  // DocumentElement().
  for (const char* bad : {"", "<a>", "<a></b>"}) {
    EXPECT_NO_THROW(EXPECT_FALSE(ParseXMLDocument(bad).DocumentElement()) << bad);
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
  // The lookups of a missing child above must not have created it: the count stays at the three
  // children parsed.
  EXPECT_EQ(root.ChildCount(), 3u);

  // SetChildText of a path that matches nothing appends the element last.
  xml::Node added = SetChildText(root, "Missing", "v&<");
  EXPECT_EQ(root.ChildCount(), 4u);
  EXPECT_TRUE(root.LastChild() == added);
  EXPECT_EQ(GetChildText(root, "Missing"), "v&<");
  // An existing child is found and its content replaced.
  SetChildText(root, "Memo", kGbkShift);
  // Replacing works in place, so the count stays at four, and Xml() gives the text in the system
  // code page.
  EXPECT_EQ(root.SelectSingleNode("Memo").Xml(), "<Memo>" + kGbkShift + "</Memo>");
  EXPECT_EQ(root.ChildCount(), 4u);

  xml::Node e = FindChildNode(root, "E", false);
  EXPECT_EQ(GetAttributeText(e, "a"), "1");
  EXPECT_EQ(GetAttributeText(e, "b"), "");
  EXPECT_EQ(GetAttributeText(e, "c"), "");
  EXPECT_EQ(GetAttributeText(e, "A"), "");  // names are matched with letter case
  // Reading from an empty node gives an empty text, whereas the last expectation shows that
  // FindChildNode with true raises an error for one.
  EXPECT_EQ(GetAttributeText(xml::Node(), "a"), "");
  EXPECT_EQ(GetChildText(xml::Node(), "a"), "");

  // A name that cannot become an element is the DOM's error.
  EXPECT_THROW(SetChildText(root, "1bad", "x"), EXmlError);
  EXPECT_THROW(FindChildNode(xml::Node(), "a", true), EXmlError);
}

std::string SeparatorError(const std::string& separator) {
  // Only the fixed parts are converted; the separator is already in the system code page and goes
  // in byte for byte.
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
  // Matching runs from left to right by whole characters and goes on behind each hit: in a,,,b the
  // separator ,, takes the first two commas and leaves the third. A | that is the second byte of a
  // GBK character is passed over.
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
  // An empty separator is the exception to the round trip: encoding changes nothing, and decoding
  // replaces the escape with nothing.
  EXPECT_EQ(EncodeSeparator("a|b", ""), "a|b");
  EXPECT_EQ(DecodeSeparator("a&stdd;b", ""), "ab");
  // "&" (0x26) can be no trail byte: the lead byte 0x81 stands alone and
  // the escape after it is read. After the character 0x81 0x40 the escape
  // is read too; "|" (0x7C) after 0x81 is a trail byte, no separator.
  EXPECT_EQ(DecodeSeparator("\x81&stdd;", "|"), "\x81|");
  EXPECT_EQ(DecodeSeparator("\x81\x40&stdd;", "|"), "\x81\x40|");
  EXPECT_EQ(EncodeSeparator("\x81|", "|"), "\x81|");
}

TEST_F(XmlUtilsTest, SeparatorErrors) {
  struct Case {
    const char* name;
    bool encode;
    std::string value;
    std::string separator;
    std::string message;
  };
  // Each direction refuses input that would not survive the way back: a&stdd;b encoded with | and
  // decoded again would turn into a|b.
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
      // This handler stands first so that a platform error is not taken for the plain Exception
      // that is expected.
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

// ---------------------------------------------------------------------------
// Requests

// The limits a gateway configuration file without [Options] gives.
TRequestLimits DefaultLimits() {
  TRequestLimits limits;
  limits.MaxBytes = 16777216;
  limits.MaxElements = 2000000;
  limits.MaxAttributes = 1000;
  limits.MaxSections = 1000;
  return limits;
}

// The message ParseRequestXML raises for `text`, or "" when it parses.
std::string Refusal(const std::string& text, const TRequestLimits& limits) {
  try {
    ParseRequestXML(text, limits);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), 0);
    return e.what();
  }
  return "";
}

double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Attributes(int count) {
  // The names are distinct, as XML demands within one element: a count of 2 gives a0 and a1, each
  // with an empty value.
  std::string attributes;
  for (int i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  return attributes;
}

// A request whose root holds `count` sections of distinct names.
std::string DistinctSections(int count) {
  std::string text = "<Service>";
  for (int i = 0; i < count; ++i) text += "<S" + std::to_string(i) + ">v</S" + std::to_string(i) + ">";
  return text + "</Service>";
}

constexpr std::string_view kPrefix = "The request cannot be read: ";

TEST_F(XmlUtilsTest, RequestLimitsAreThoseOfTheGatewayConfiguration) {
  // The global object is put back before the expectations, so a failing one cannot leave the
  // altered limits to later tests.
  TGatewayConfig saved = *GatewayConfig;
  // More than 32 bits can hold, so a narrowing on the way to MaxBytes would show.
  GatewayConfig->MaxRequestBytes = 5000000000;
  GatewayConfig->MaxElements = 11;
  GatewayConfig->MaxAttributes = 12;
  GatewayConfig->MaxSections = 13;
  TRequestLimits limits = RequestLimits();
  *GatewayConfig = saved;
  EXPECT_EQ(limits.MaxBytes, 5000000000);
  EXPECT_EQ(limits.MaxElements, 11);
  EXPECT_EQ(limits.MaxAttributes, 12);
  EXPECT_EQ(limits.MaxSections, 13);
}

TEST_F(XmlUtilsTest, BlankRequestsHaveNoRootAndNoError) {
  for (const std::string text : {"", " ", "\r\n\t  \n"}) {
    xml::Document doc = ParseRequestXML(text, DefaultLimits());
    // The document itself is there; only its root is missing, and that is how a blank request
    // differs from a refused one, which raises.
    EXPECT_TRUE(doc) << "[" << text << "]";
    EXPECT_FALSE(doc.DocumentElement()) << "[" << text << "]";
  }
}

TEST_F(XmlUtilsTest, RequestsParseAsParseXMLDocumentParses) {
  const std::string requests[] = {
      "<Service><PropertyList>NO001|NO002</PropertyList>"
      "<Condition><Property Name=\"NO002\" Type=\"like\" Value=\"" + kGbkShift + "&stdd;x\"/></Condition>"
      "<OrderList>NO001</OrderList><AgentOption>" + kGbkShift + "</AgentOption>"
      "<ExtendedProperties><A b=\"1\"/></ExtendedProperties></Service>",
      "<?xml version=\"1.0\"?>\r\n<!-- a comment > with <x a='1'> -->\r\n<Service>\r\n"
      "  <Condition><![CDATA[<y b=\"2\">]]>&amp;&#65;&stdd;</Condition>\r\n</Service>\r\n",
      kBoth + "<" + kGbkShift + " k=\"a=b&gt;c\" l='&quot;'><?pi x=\"1\"?></" + kGbkShift + ">",
  };
  for (const std::string& text : requests) {
    xml::Document doc = ParseRequestXML(text, DefaultLimits());
    // Checked first because two documents without a root could also agree in the comparison below.
    ASSERT_TRUE(doc.DocumentElement()) << text;
    EXPECT_EQ(doc.Xml(), ParseXMLDocument(text).Xml()) << text;
  }
}

TEST_F(XmlUtilsTest, UnreadableRequestsAreRefusedWithTheReason) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // Ten references to a 200 KB entity add more than the document's own text
  // and the expansion bound together.
  std::string big_refs;
  // Ten times 200,000 makes 2,000,000 characters, against roughly 200,000 of the text itself plus
  // the allowed 1,048,576.
  for (int i = 0; i < 10; ++i) big_refs += "&big;";
  const std::string big_entity = "<!DOCTYPE Service [<!ENTITY big \"" + std::string(200000, 'x') + "\">]>";
  // The length is given because the text contains zero bytes, at which a plain literal would end:
  // two marker bytes and four two-byte characters make 10.
  const std::string utf16 = std::string("\xFF\xFE<\0S\0/\0>\0", 10);
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // what the message must say
  };
  // The reasons name the stage that refuses: the code page check, the parser or the bound on
  // expansion. The exponential case yields only 400,000 characters (10, 100, 1000, 10,000 and
  // 100,000 for a to e, then four times e), so it stays under that bound and the parser's own loop
  // detection answers. The long text node is one byte over ten million.
  const Case cases[] = {
      {"NUL byte", std::string("<Service>a\0b</Service>", 22), "line 1: Char 0x0 out of allowed range"},
      {"UTF-16", utf16, "the byte 0xFF at offset 0 is no character of the code page GBK"},
      {"text node over the parser's limit",
       "<Service><a>" + std::string(10000001, 'x') + "</a></Service>", "Huge input lookup"},
      {"entity expansion over the cap", big_entity + "<Service>" + big_refs + "</Service>",
       "line 1: entity references expand to more text than the document's own plus 1048576 bytes"},
      {"exponential entities",
       "<!DOCTYPE a [<!ENTITY a \"xxxxxxxxxx\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]><a>&e;&e;&e;&e;</a>",
       "line 1: Detected an entity reference loop"},
      {"nesting deeper than the parser's limit", deep, "line 1: Excessive depth in document: 256"},
      {"undeclared entity", "<Service>\n<a>&nope;</a></Service>", "line 2: Entity 'nope' not defined"},
      {"undeclared entity with an external subset",
       "<!DOCTYPE Service SYSTEM \"x.dtd\"><Service>\n\n<a>&nope;</a></Service>",
       "line 3: Entity 'nope' not defined"},
      {"tags that do not match", "<Service>\n<a></b></Service>",
       "line 2: Opening and ending tag mismatch: a line 2 and b"},
      {"no root element", "<!-- nothing -->", "line 1: Start tag expected, '<' not found"},
      {"text after the root", "<Service/>x", "line 1: Extra content at the end of the document"},
  };
  for (const Case& c : cases) {
    std::string message = Refusal(c.text, DefaultLimits());
    EXPECT_EQ(message.rfind(kPrefix, 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    // The message must stay on one line, whatever line ends the parser's text had.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << c.name << ": " << message;
    // The text alone gives no document either.
    EXPECT_FALSE(ParseXMLDocument(c.text).DocumentElement()) << c.name;
  }
  // A lead byte without its trail byte reads as "?" and keeps the quote
  // after it, but a request holding one is refused all the same.
  const std::string lone = "<Service><a V=\"A01\x81\"/></Service>";
  // The lenient parse accepts the text, so the refusal below comes from the request's own check.
  // Offset 18 is 9 bytes of the Service tag, 6 up to and including the opening quote and 3 for
  // A01.
  EXPECT_TRUE(ParseXMLDocument(lone).DocumentElement());
  EXPECT_NE(Refusal(lone, DefaultLimits()).find("the byte 0x81 at offset 18 is no character of the code page GBK"),
            std::string::npos);
}

TEST_F(XmlUtilsTest, TheSizeLimitIsCheckedBeforeTheTextIsParsed) {
  TRequestLimits limits = DefaultLimits();
  // 17 MB that would take libxml2 minutes (one element with a million
  // attributes) and is not well-formed either.
  std::string text = "<Service" + Attributes(1100000);
  // The attributes fill about 12 MB; blanks bring the text to 17,825,792 bytes, above the limit of
  // 16,777,216.
  text.resize(17 << 20, ' ');
  std::string message;
  double seconds = Seconds([&] { message = Refusal(text, limits); });
  EXPECT_EQ(message, std::string(kPrefix) + "the text has " + std::to_string(text.size()) +
                         " bytes, more than the limit of 16777216");
  // A parse of this text would take far longer, so the short time shows that the size was tested
  // first.
  EXPECT_LT(seconds, 0.25);
  // The limit itself is allowed.
  limits.MaxBytes = 12;
  // 12 bytes: the element takes 10 and the blanks 2. One more blank is refused, and a limit of 0
  // switches the check off.
  EXPECT_EQ(Refusal("<Service/>  ", limits), "");
  EXPECT_NE(Refusal("<Service/>   ", limits), "");
  limits.MaxBytes = 0;
  EXPECT_EQ(Refusal("<Service/>   ", limits), "");
}

TEST_F(XmlUtilsTest, ElementAndAttributeLimitsCountWhatTheParserBuilds) {
  TRequestLimits limits;
  limits.MaxElements = 4;
  limits.MaxAttributes = 3;
  // Markup inside comments, CDATA sections, processing instructions, the
  // document type and quoted values builds nothing and counts nothing.
  const std::string decoys =
      "<!-- <x a='' b='' c='' d=''><y/><y/><y/> --><?pi <x a='' b='' c='' d=''/>?>";
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // What an entity or an attribute list could add counts as well. Two references with two elements
  // each make five with the root. Four attributes in an entity value are refused even when it is
  // never referenced, and also when their equals signs are character references. An attribute list
  // with four names is refused although q has no default and no a element occurs; two defaults and
  // two own attributes add up to four.
  const Case cases[] = {
      {"at both limits", "<S><a p='1' q=\"2\" r='3'/><b/><c/></S>", false},
      {"one element over", "<S><a/><b/><c/><d/></S>", true},
      {"one attribute over", "<S><a p='1' q='2' r='3' s='4'/></S>", true},
      {"quoted '=' and '>' are values", "<S><a p='=>=' q=\"'=>\" r='\"'/><b/><c/></S>", false},
      {"decoys", decoys + "<S><![CDATA[<x a='' b='' c='' d=''><y/><y/>]]><a p='' q='' r=''/></S>",
       false},
      {"the separator's document type", kBoth + "<S><a p='&stdd;' q='' r=''/><b/><c/></S>", false},
      {"elements made by an entity",
       "<!DOCTYPE S [<!ENTITY e \"<e/><e/>\">]><S>&e;&e;</S>", true},
      {"attributes in an entity value",
       "<!DOCTYPE S [<!ENTITY e \"<e p='' q='' r='' s=''/>\">]><S>x</S>", true},
      {"attributes by character references in an entity value",
       "<!DOCTYPE S [<!ENTITY e \"<e p&#61;'' q&#61;'' r&#x3D;'' s&#61;''/>\">]><S>&e;</S>", true},
      {"defaults of an attribute list",
       "<!DOCTYPE S [<!ATTLIST a p CDATA 'x' q CDATA #IMPLIED r CDATA #FIXED 'y' s CDATA 'z'>]><S/>",
       true},
      {"defaults together with the tag's own",
       "<!DOCTYPE S [<!ATTLIST a p CDATA 'x' q CDATA 'y'>]><S><a r='' s=''/></S>", true},
  };
  for (const Case& c : cases) {
    std::string message = Refusal(c.text, limits);
    EXPECT_EQ(!message.empty(), c.refused) << c.name << ": " << message;
    if (c.refused) {
      // Either message will do, since a text may be stopped at one limit before the other is
      // looked at.
      EXPECT_TRUE(message.find("more than 4 elements") != std::string::npos ||
                  message.find("more than 3 attributes") != std::string::npos)
          << c.name << ": " << message;
    }
  }
  // Without limits the same texts parse as ParseXMLDocument parses them.
  for (const Case& c : cases)
    EXPECT_EQ(ParseRequestXML(c.text, TRequestLimits()).Xml(), ParseXMLDocument(c.text).Xml()) << c.name;
}

// A document type whose declarations the library would not apply is
// refused: attribute lists (their defaults would be missing from the
// elements, a condition read without them) and external entities (never
// loaded: a reference would vanish from the text, "0&x;1" read as "01").
TEST_F(XmlUtilsTest, DeclarationsThatWouldNotBeAppliedAreRefused) {
  TRequestLimits limits;
  // The counts keep their constructed values, which set no limit, so a refusal here comes from the
  // declarations.
  limits.RefuseUnappliedDeclarations = true;
  struct Case {
    const char* text;
    const char* reason;  // empty: read
  };
  // The keyword counts, not the letters: SYSTEM inside an entity's name or value, and a list
  // inside a comment, are read without objection. An attribute list is refused even when it only
  // holds #IMPLIED and so gives no default.
  const Case kCases[] = {
      {"<!DOCTYPE R [<!ATTLIST Property Type CDATA 'LIKE'>]><R/>", "declares an attribute list"},
      {"<!DOCTYPE R [<!ATTLIST R a CDATA #IMPLIED>]><R/>", "declares an attribute list"},
      {"<!DOCTYPE R [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><R><Factory>0&x;1</Factory></R>",
       "declares an external entity"},
      {"<!DOCTYPE R [<!ENTITY x PUBLIC '-//x' 'y.dtd'>]><R/>", "declares an external entity"},
      {"<!DOCTYPE R [<!ENTITY SYSTEMS 'x'><!ENTITY aSYSTEM 'y'><!ENTITY z 'SYSTEM'>]><R>&SYSTEMS;</R>", ""},
      {"<!DOCTYPE SC [<!ENTITY stdd \"&amp;stdd;\">]><R>&stdd;</R>", ""},
      {"<R><!-- <!ATTLIST x> --></R>", ""},
  };
  for (const Case& c : kCases) {
    const std::string message = Refusal(c.text, limits);
    if (*c.reason == '\0')
      EXPECT_EQ(message, "") << c.text;
    else
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
  }
  // The limits built for the gateway have the refusal switched on.
  EXPECT_TRUE(RequestLimits().RefuseUnappliedDeclarations);
}

TEST_F(XmlUtilsTest, SectionLimitCountsDistinctNamesOfTheRootsChildren) {
  TRequestLimits limits;
  // The first text has a and b, each twice; c and d lie deeper and e and f are not elements, so it
  // stays at two. In the next ones c is the third name.
  limits.MaxSections = 2;
  // Repeated names, nested elements, text and markup that builds nothing
  // count nothing.
  EXPECT_EQ(Refusal("<S><a/><b x='/'><c/></b><a></a><b><c/><d></d></b>text<!--<e/>--><![CDATA[<f>]]></S>",
                    limits),
            "");
  for (const std::string text : {"<S><a/><b/><a/><c/></S>", "<S><a></a><b><x/></b><c/></S>"})
    EXPECT_EQ(Refusal(text, limits),
              std::string(kPrefix) + "line 1: the root element has more than 2 distinct names among its child elements")
        << text;
}

TEST_F(XmlUtilsTest, FloodsOfAttributesAndSectionsAreRefusedFast) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"40,000 attributes on one element", "<Service><a" + Attributes(40000) + "/></Service>",
       "line 1: an element has more than 1000 attributes"},
      {"40,000 attributes in an entity",
       "<!DOCTYPE Service [<!ENTITY e \"<a" + Attributes(40000) + "/>\">]><Service>&e;</Service>",
       "the document type declaration can give an element more than 1000 attributes"},
      {"40,000 defaults of an attribute list",
       [] {
         // Called on the spot, so the long list can be built inside the table's initialiser.
         std::string list;
         for (int i = 0; i < 40000; ++i) list += " a" + std::to_string(i) + " CDATA 'x'";
         return "<!DOCTYPE Service [<!ATTLIST Service" + list + ">]><Service/>";
       }(),
       "the document type declaration can give an element more than 1000 attributes"},
      {"100,000 distinct section names", DistinctSections(100000),
       "line 1: the root element has more than 1000 distinct names among its child elements"},
  };
  for (const Case& c : cases) {
    std::string message;
    double seconds = Seconds([&] { message = Refusal(c.text, DefaultLimits()); });
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    // The reason alone would not tell whether the limit stopped the work or was tested after
    // everything had been built; the time does.
    EXPECT_LT(seconds, 1.0) << c.name;
  }
}

TEST_F(XmlUtilsTest, CheckingTheLimitsCostsLittleBesideTheParse) {
  // Generous limits on 100,000 distinct sections: the checks count
  // everything and refuse nothing; they must not add a cost of their own
  // that grows faster than the parse.
  const std::string text = DistinctSections(100000);
  TRequestLimits limits;
  limits.MaxBytes = 1 << 30;
  limits.MaxElements = 1000000;
  limits.MaxAttributes = 1000;
  limits.MaxSections = 1000000;
  auto best_of_three = [](const std::function<void()>& run) {
    double best = 1e9;
    // The least of three runs is the one least disturbed by other load on the machine.
    for (int i = 0; i < 3; ++i) best = std::min(best, Seconds(run));
    return best;
  };
  // The expectation inside the timed call makes sure that a full parse was measured.
  double checked = best_of_three([&] { EXPECT_TRUE(ParseRequestXML(text, limits).DocumentElement()); });
  double plain = best_of_three([&] { EXPECT_TRUE(ParseXMLDocument(text).DocumentElement()); });
  // The scan and the counts cost about as much as the parse in an
  // instrumented build, a fraction of it otherwise; a check quadratic in the
  // sections would cost thousands of times the parse.
  EXPECT_LT(checked / plain, 5.0) << "checked: " << checked << " s, plain: " << plain << " s";
}

// The element as the DOM writes it: made with the name, its text set,
// serialised; and that element once more through a parse and the
// serialiser, as the response document takes it.
std::string DomTextElement(const std::string& name, const std::string& value) {
  xml::Document doc = LoadXMLDocument("<" + name + "/>");
  xml::Node root = doc.DocumentElement();
  // A text that is no XML name may fail to parse or give an element of another name. The
  // placeholder can match no written element, so writing such a name directly would fail the
  // comparison.
  if (!root || root.Name() != name) return "(no element)";
  root.SetText(value);
  return root.Xml();
}

TEST_F(XmlUtilsTest, TextElementsWrittenDirectlyAreTheDomsBytes) {
  const std::vector<std::string> names = {"Error", "Status", "Key", "a", "_x", "A.b-c_9", "xmlish", "XmL",
                                          "a:b", "9a", "-a", "a b", "a/", "a>", kGbkShift, "", "E\x01"};
  std::vector<std::string> values = {
      "", "0", "-1", "plain text", "&", "<Error>", "a&amp;b", "]]>", "\"quoted\" 'single'", "\r", "a\rb\r\n",
      "\n", " ", "\t \r\n", " x ", "\x01\x02\x1F", "a\x7F" "b", "&stdd;", "|", kTrailPipe + "|",
      kGbkShift + "<>&" + kGbkShift, "\x80", "\xFF", "\x81", "a\x81", "\xB0", "\xA1\xA1", "&#13;",
      std::string("nul\0inside", 10), "\xFE\xFE", "\x81\x30\x81\x30", "line1\nline2\ttab"};
  // Each ASCII character but NUL, placed between characters that need escaping.
  for (int b = 1; b < 0x80; ++b) values.push_back(std::string("<") + static_cast<char>(b) + ">");
  // The same bytes can be complete characters on one page and broken ones on another, so the whole
  // grid runs once for each page.
  for (const char* page : {"GBK", "GB18030", "UTF-8", "CP1252"}) {
    codepage::SetSystemCodePage(page);
    for (const std::string& name : names) {
      for (const std::string& value : values) {
        SCOPED_TRACE(std::string(page) + " name '" + name + "' value '" + value + "'");
        std::string out = "kept";
        // False means only that the element was not written directly; the grid lets the function
        // decline a pair, but it must then leave the text already there untouched.
        if (!AppendTextElement(out, name, value)) {
          EXPECT_EQ(out, "kept");
          continue;
        }
        ASSERT_EQ(out.compare(0, 4, "kept"), 0);
        const std::string direct = out.substr(4);
        EXPECT_EQ(direct, DomTextElement(name, value));
        // A parse and the serialiser give it back unchanged.
        EXPECT_EQ(ParseXMLDocument(direct).DocumentElement().Xml(), direct);
      }
    }
  }
  codepage::SetSystemCodePage("GBK");
  // What must be written directly, for the responses to gain anything.
  for (const std::string& value : {std::string(""), std::string("-1"), kGbkShift + "<&>\r", std::string("NO001|NO002")}) {
    std::string out;
    // Without these demands a function that declined everything would pass the grid above.
    EXPECT_TRUE(AppendTextElement(out, "Error", value)) << value;
  }
}

}  // namespace
}  // namespace shift
