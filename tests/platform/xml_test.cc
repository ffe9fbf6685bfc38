/*
 * Drives the XML handles from text to tree and back: Document::Parse builds a tree, Node handles
 * read or change it, and Xml() writes it out for comparison with exact bytes. Those bytes are in
 * the system code page, a setting the tests share, so the fixture puts it to GBK around each test.
 * Malformed text shows as a document without a root element, while misuse of a node raises
 * EXmlError. Later tests measure time and peak memory, apply ParseLimits, and parse repeatedly or
 * from several threads to show that one parse leaves no trace in the next.
 */
#include "platform/Xml.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift::xml {
namespace {

// "班次" (shift) in GBK.
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
// The entity's replacement text is itself escaped, so &stdd; in a document reads back as the six
// characters &stdd; and not as something shorter. There is no blank between SC and the bracket; a
// later test compares this spelling with one that has it.
const std::string kStddHeader =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  // Repeated after each test because one of them switches to UTF-8 half way; the reset also runs
  // when a failed assertion leaves a test early.
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(XmlTest, LoadsGbkTextRegardlessOfTheDeclaredEncoding) {
  // The text is GBK bytes; the declaration says GB2312, and for one case
  // UTF-8: neither decides how it is decoded.
  for (const char* encoding : {"GB2312", "UTF-8", "ISO-8859-1"}) {
    // The same bytes stand as element name, attribute value and text. Honouring the declaration
    // would show: B0 cannot start a UTF-8 character, and ISO-8859-1 would read four characters
    // where GBK has two.
    Document doc = Document::Parse(std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                   "\"?><" + kGbkShift + " a=\"" + kGbkShift + "\">" +
                                   kGbkShift + "</" + kGbkShift + ">");
    Node root = doc.DocumentElement();
    ASSERT_TRUE(root) << encoding;
    EXPECT_EQ(root.Name(), kGbkShift) << encoding;
    EXPECT_EQ(root.Text(), kGbkShift) << encoding;
    EXPECT_EQ(root.Attribute("a").Value(), kGbkShift) << encoding;
  }
}

TEST_F(XmlTest, TextContentExpandsEntitiesAndKeepsLineBreaks) {
  // Traced through: "x|a", then the expanded "&stdd;", then "b", then the child's "y&A" (&#65; is
  // A), then the CDATA content "<c>" with its brackets as plain characters. The comment adds
  // nothing.
  Document doc = Document::Parse(kStddHeader +
                                 "<Data>x|a&stdd;b<B>y&amp;&#65;</B><![CDATA[<c>]]><!--no-->\r\n"
                                 "line1\nline2</Data>");
  Node root = doc.DocumentElement();
  // libxml2 turns CR LF into LF, as every XML parser must.
  EXPECT_EQ(root.Text(), "x|a&stdd;by&A<c>\nline1\nline2");
  EXPECT_EQ(root.SelectSingleNode("B").Text(), "y&A");
}

TEST_F(XmlTest, DropsTextNodesThatHoldOnlyWhiteSpace) {
  // The rule concerns whole text nodes: a node of nothing but blanks, tabs or line ends goes,
  // while blanks beside other characters stay, as in " x ".
  Document doc = Document::Parse(
      "<a>\n  <b> </b>\n\t<c>\r\n</c>  <d> x </d><e>one\n two</e>\n</a>");
  Node root = doc.DocumentElement();
  // With the white space kept there would be eight children, four of them blank text nodes between
  // and around the elements.
  ASSERT_EQ(root.ChildCount(), 4u);
  EXPECT_EQ(root.Child(0).Name(), "b");
  EXPECT_FALSE(root.Child(0).HasChildNodes());
  EXPECT_FALSE(root.Child(1).HasChildNodes());
  EXPECT_EQ(root.Child(2).Text(), " x ");
  EXPECT_EQ(root.Child(3).Text(), "one\n two");
  // Elements that held only white space come out in the short form, just as if they had been
  // written empty.
  EXPECT_EQ(root.Xml(), "<a><b/><c/><d> x </d><e>one\n two</e></a>");
}

TEST_F(XmlTest, AnEntityReferenceIsAsOneTextWithItsNeighbours) {
  // Without joining, the element would have three children, "x", the reference and "y", and a
  // caller reading the first child's value would get only "x".
  Document doc = Document::Parse(kStddHeader + "<a k=\"1&stdd;2\">x&stdd;y</a>");
  Node root = doc.DocumentElement();
  ASSERT_EQ(root.ChildCount(), 1u);
  EXPECT_EQ(root.FirstChild().Value(), "x&stdd;y");
  EXPECT_EQ(root.Attribute("k").Value(), "1&stdd;2");
  // The serialised element stands on its own, without the declaration.
  EXPECT_EQ(root.Xml(), "<a k=\"1&amp;stdd;2\">x&amp;stdd;y</a>");
  // The ampersand is written as &amp;, so the fragment needs no entity declaration and can be
  // parsed alone.
  EXPECT_EQ(Document::Parse(root.Xml()).DocumentElement().Text(), "x&stdd;y");
}

TEST_F(XmlTest, TextThatIsNotWellFormedGivesADocumentWithoutRoot) {
  // The three undeclared references differ. With an external subset or a parameter entity
  // reference, the XML standard lets a non-validating parser pass over an undeclared entity; here
  // such a document must still end without a root.
  const char* cases[] = {
      "",
      "   ",
      "<a>",
      "<a></b>",
      "not xml",
      "<a/><b/>",
      "<Data>a&stdd;b</Data>",                                     // entity not declared
      "<!DOCTYPE SC SYSTEM \"x.dtd\"><Data>a&stdd;b</Data>",       // nor here
      "<!DOCTYPE SC [<!ENTITY % p \"\"> %p;]><Data>&stdd;</Data>",  // nor here
      "<?xml version=\"1.0\" encoding=\"GB2312\"<a/>",
  };
  for (const char* text : cases) {
    Document doc;
    ASSERT_NO_THROW(doc = Document::Parse(text)) << text;
    // The handle itself is true even after a failed parse; only the missing root element tells the
    // caller that the text was refused.
    ASSERT_TRUE(doc) << text;
    EXPECT_FALSE(doc.DocumentElement()) << text;
    EXPECT_EQ(doc.Xml(), "") << text;
  }
}

// ---------------------------------------------------------------------------
// Serialising

TEST_F(XmlTest, ValuesSurviveARoundTripThroughTextAndAttributes) {
  // Several values survive only through escaping: a bare CR would be read back as a line feed, a
  // bare tab or line feed in an attribute would become a blank, and "]]>" may not stand in text as
  // it is.
  const std::string values[] = {
      "",
      "plain",
      "a&b<c>d\"e'f",
      "&stdd;",
      "&amp;",
      "line1\nline2",
      "cr\r\nlf",
      "tab\there",
      "  leading and trailing  ",
      kGbkShift + "|" + kGbkShift,
      "]]>",
  };
  for (const std::string& value : values) {
    // A new document for each value, since a document takes only one root element.
    Document doc = Document::Create();
    Node root = doc.AsNode().AppendChild(doc.CreateElement("Row"));
    root.SetAttribute("Data", value);
    Node text = root.AppendChild(doc.CreateElement("T"));
    text.SetText(value);
    std::string xml = root.Xml();
    // Parses the element's own output, without any declaration, so "&stdd;" returns only if its
    // ampersand was escaped.
    Node back = Document::Parse(xml).DocumentElement();
    ASSERT_TRUE(back) << xml;
    EXPECT_EQ(back.Attribute("Data").Value(), value) << xml;
    EXPECT_EQ(back.SelectSingleNode("T").Text(), value) << xml;
  }
}

TEST_F(XmlTest, SerialisesElementsInTheDocumentedForm) {
  Document doc = Document::Create();
  Node a = doc.CreateElement("a");
  EXPECT_EQ(a.Xml(), "<a/>");
  // Line feed and tab are written as character references here because attribute values are
  // normalised when read. Text needs no such treatment, but its ">" is escaped as well.
  a.SetAttribute("v", "x\ny&\"<>\t");
  a.SetText("1 & 2 < 3 > 0");
  EXPECT_EQ(a.Xml(), "<a v=\"x&#10;y&amp;&quot;&lt;&gt;&#9;\">1 &amp; 2 &lt; 3 &gt; 0</a>");
  EXPECT_EQ(a.Attribute("v").Xml(), "v=\"x&#10;y&amp;&quot;&lt;&gt;&#9;\"");
  // Non-ASCII text comes out as text in the system code page, never as
  // character references.
  a.SetAttribute("v", kGbkShift);
  // Replaces the text set above instead of adding to it, which is why the old text is gone from
  // the expected output.
  a.SetText(kGbkShift);
  EXPECT_EQ(a.Xml(), "<a v=\"" + kGbkShift + "\">" + kGbkShift + "</a>");
}

TEST_F(XmlTest, SerialisesDocumentsInTheDocumentedForm) {
  // The input has no line breaks at all; the output puts them after the declaration, inside the
  // entity subset and at the end. Parsing that output must reach a fixed point, with no further
  // breaks added.
  Document parsed = Document::Parse(kStddHeader + "<Service><E>" + kGbkShift + "&stdd;</E></Service>");
  EXPECT_EQ(parsed.Xml(),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n"
            "<!DOCTYPE SC [\n<!ENTITY stdd \"&amp;stdd;\">\n]>\n"
            "<Service><E>" + kGbkShift + "&amp;stdd;</E></Service>\n");
  EXPECT_EQ(parsed.AsNode().Xml(), parsed.Xml());
  // The serialised document parses again to the same document.
  EXPECT_EQ(Document::Parse(parsed.Xml()).Xml(), parsed.Xml());

  Document built = Document::Create();
  // Without a root element nothing is written, not even the XML declaration.
  EXPECT_EQ(built.Xml(), "");
  built.AsNode().AppendChild(built.CreateElement("R"));
  EXPECT_EQ(built.Xml(), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<R/>\n");
  // The encoding name is taken when the document is written, not when it was created: the same
  // document says GB2312 under GBK and UTF-8 after the switch.
  codepage::SetSystemCodePage("UTF-8");
  EXPECT_EQ(built.Xml(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R/>\n");
}

TEST_F(XmlTest, UnrepresentableCharactersComeOutAsQuestionMarks) {
  // U+1F600 has no GBK form. One character must give one question mark, whatever number of bytes
  // or units it takes internally.
  Document doc = Document::Parse("<a b=\"&#x1F600;\">&#x1F600;x</a>");
  EXPECT_EQ(doc.DocumentElement().Text(), "?x");
  EXPECT_EQ(doc.DocumentElement().Attribute("b").Value(), "?");
}

// A value with a control character or a NUL (a data value from a database,
// say) must not make the whole document unreadable or cut the value short.
TEST_F(XmlTest, ControlCharactersAndNulAreWrittenAsQuestionMarks) {
  Document doc = Document::Parse("<a/>");
  Node root = doc.DocumentElement();
  // The explicit length of 7 is needed because the string holds a NUL, at which a plain C string
  // would end. Everything after it must still arrive.
  root.SetAttribute("v", std::string("x\x01y\0z\tw", 7));
  root.SetText(std::string("p\x1Fq\0r", 5));
  // The tab is not replaced: XML allows it, so it is written as a reference and reads back
  // unchanged. 0x01, 0x1F and NUL have no legal form in XML 1.0, not even as references.
  EXPECT_EQ(root.Xml(), "<a v=\"x?y?z&#9;w\">p?q?r</a>");
  Document again = Document::Parse(root.Xml());
  ASSERT_TRUE(again.DocumentElement());
  EXPECT_EQ(again.DocumentElement().Attribute("v").Value(), "x?y?z\tw");
}

// ---------------------------------------------------------------------------
// Nodes and handles

TEST_F(XmlTest, NoNodeAnswersEmptyValues) {
  // A default-made handle stands for "no node", the same answer that a failed lookup gives.
  Node none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Type(), NodeType::None);
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(none.Value(), "");
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Xml(), "");
  EXPECT_EQ(none.AttributeCount(), 0u);
  EXPECT_EQ(none.ChildCount(), 0u);
  EXPECT_FALSE(none.HasChildNodes());
  EXPECT_FALSE(none.Attribute("a"));
  EXPECT_FALSE(none.Child(0));
  EXPECT_FALSE(none.Parent());
  EXPECT_FALSE(none.FirstChild());
  EXPECT_FALSE(none.SelectSingleNode("a"));
  EXPECT_TRUE(none.SelectNodes("a").empty());
  EXPECT_FALSE(none.OwnerDocument());
  // Chained lookups through missing nodes stay empty.
  Document doc = Document::Parse("<a/>");
  // Reads on a missing node give empty results, so a caller can chain lookups without checking
  // each step. The price is that a missing attribute and an empty one have the same Value().
  EXPECT_EQ(doc.DocumentElement().SelectSingleNode("x").Attribute("y").Value(), "");
  EXPECT_FALSE(Document().DocumentElement());
  EXPECT_EQ(Document().Xml(), "");

  // Changes are where the leniency ends: writing to no node, or appending no node, raises an error
  // so that the data is not lost silently.
  EXPECT_THROW(none.SetText("x"), EXmlError);
  EXPECT_THROW(none.SetAttribute("a", "x"), EXmlError);
  EXPECT_THROW(none.AppendChild(doc.CreateElement("b")), EXmlError);
  EXPECT_THROW(doc.DocumentElement().AppendChild(none), EXmlError);
  EXPECT_THROW(Document().CreateElement("a"), EXmlError);
}

TEST_F(XmlTest, AttributesByNameIndexAndCount) {
  Document doc = Document::Parse("<a x=\"1\" Y=\"2\" z=\"\"/>");
  Node a = doc.DocumentElement();
  EXPECT_EQ(a.AttributeCount(), 3u);
  // The size_t type selects the lookup by position rather than by name. Positions start at 0, and
  // one past the end gives no node.
  EXPECT_EQ(a.Attribute(size_t{1}).Name(), "Y");
  EXPECT_EQ(a.Attribute(size_t{1}).Value(), "2");
  EXPECT_FALSE(a.Attribute(size_t{3}));
  EXPECT_TRUE(a.Attribute("Y"));
  EXPECT_FALSE(a.Attribute("y"));  // names are matched with letter case
  EXPECT_TRUE(a.Attribute("z"));
  // "z" exists with an empty value, so only the truth of the handle tells it from an absent
  // attribute.
  EXPECT_EQ(a.Attribute("z").Value(), "");

  // Setting replaces in place; a new name goes last.
  a.SetAttribute("x", "9");
  a.SetAttribute("w", "0");
  EXPECT_EQ(a.Xml(), "<a x=\"9\" Y=\"2\" z=\"\" w=\"0\"/>");

  // An attribute node made by the document, added and then replaced.
  Node attr = doc.CreateAttribute("Field");
  attr.SetValue("A|B");
  // The result is the attribute that was displaced; here the name was new, so it is no node.
  EXPECT_FALSE(a.SetAttributeNode(attr));
  Node second = doc.CreateAttribute("Field");
  second.SetValue("C");
  Node replaced = a.SetAttributeNode(second);
  EXPECT_TRUE(replaced == attr);
  EXPECT_EQ(replaced.Value(), "A|B");  // still usable after it was replaced
  EXPECT_EQ(a.Attribute("Field").Value(), "C");
  // x, Y, z, w and Field: the replacement took over the place of the first Field node and did not
  // add a sixth attribute.
  EXPECT_EQ(a.AttributeCount(), 5u);
  EXPECT_THROW(doc.CreateElement("b").SetAttributeNode(second), EXmlError);  // owned by "a"
}

TEST_F(XmlTest, ChildrenInDocumentOrder) {
  Document doc = Document::Parse("<r><a/>t<b/><!--c--><d/></r>");
  Node r = doc.DocumentElement();
  EXPECT_EQ(r.ChildCount(), 5u);
  std::vector<std::string> names;
  for (const Node& child : r.ChildNodes()) names.push_back(child.Name());
  // Text and comment nodes count as children and carry fixed names in place of a tag name, so code
  // that wants only elements has to test for them.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "#text", "b", "#comment", "d"}));
  names.clear();
  for (Node child = r.FirstChild(); child; child = child.NextSibling()) names.push_back(child.Name());
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(r.Child(4).Name(), "d");
  EXPECT_FALSE(r.Child(5));
  EXPECT_EQ(r.LastChild().PreviousSibling().Value(), "c");
  EXPECT_TRUE(r.Child(0).Parent() == r);
  // The root element's parent is the document node, not "no node", so a walk upwards takes one
  // more step after the root.
  EXPECT_TRUE(r.Parent() == doc.AsNode());
}

TEST_F(XmlTest, InvalidNamesAndImpossibleInsertionsRaiseXmlErrors) {
  Document doc = Document::Parse("<r><a><b/></a></r>");
  Node r = doc.DocumentElement();
  Node a = r.FirstChild();
  for (const char* name : {"", "1a", "a b", "<a>", "a/b"}) {
    // Caught by hand rather than with EXPECT_THROW, because the error's code is checked too.
    try {
      doc.CreateElement(name);
      ADD_FAILURE() << "no error for element name [" << name << "]";
    } catch (const EXmlError& e) {
      EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_THROW(r.SetAttribute(name, "v"), EXmlError) << name;
  }
  EXPECT_NO_THROW(doc.CreateElement(kGbkShift));  // Chinese names are valid names
  // Either insertion would make a node its own descendant, a loop that a walk through the tree
  // could not leave.
  EXPECT_THROW(a.AppendChild(r), EXmlError);                   // an ancestor
  EXPECT_THROW(a.AppendChild(a), EXmlError);                   // itself
  // The document already has the root "r", and a second one would not be well formed.
  EXPECT_THROW(doc.AsNode().AppendChild(doc.CreateElement("second")), EXmlError);
  EXPECT_THROW(r.AppendChild(doc.CreateAttribute("x")), EXmlError);
  EXPECT_THROW(r.RemoveChild(a.FirstChild()), EXmlError);      // a grandchild
}

TEST_F(XmlTest, SetTextReplacesAllChildrenByOneTextNode) {
  Document doc = Document::Parse("<r><a>x<b>y</b>z</a></r>");
  Node a = doc.DocumentElement().FirstChild();
  // Taken before the text is set, so that the handle points at a node the next call throws out of
  // the tree.
  Node b = a.SelectSingleNode("b");
  // The string is plain characters, not markup: "<text>" must not become an element.
  a.SetText("new & <text>");
  EXPECT_EQ(a.ChildCount(), 1u);
  EXPECT_EQ(a.Xml(), "<a>new &amp; &lt;text&gt;</a>");
  // A handle to a replaced child stays usable, out of the tree.
  EXPECT_EQ(b.Xml(), "<b>y</b>");
  EXPECT_FALSE(b.Parent());
  // An empty text must leave the element looking empty, in its short form.
  a.SetText("");
  EXPECT_EQ(a.Xml(), "<a/>");
}

TEST_F(XmlTest, AppendMovesNodesWithinAndBetweenDocuments) {
  Document first = Document::Parse("<r><a><x/></a><b/></r>");
  Node r = first.DocumentElement();
  Node a = r.FirstChild();
  // Appending a node that is already in a tree moves it, so "a" leaves the front and no copy stays
  // behind.
  r.AppendChild(a);  // within the document: to the end
  EXPECT_EQ(r.Xml(), "<r><b/><a><x/></a></r>");

  Node moved;
  {
    // The inner scope ends the second document before the result is read, so the moved subtree
    // must not depend on anything its old document held.
    Document second = Document::Parse("<s><t k=\"1\">" + kGbkShift + "<u/></t></s>");
    Node t = second.DocumentElement().FirstChild();
    moved = r.AppendChild(t);
    EXPECT_EQ(second.DocumentElement().Xml(), "<s/>");
  }
  // The moved node belongs to the first document now, which outlives the
  // second one.
  EXPECT_TRUE(moved.OwnerDocument() == first);
  EXPECT_EQ(r.Xml(), "<r><b/><a><x/></a><t k=\"1\">" + kGbkShift + "<u/></t></r>");

  // A node handle keeps its document alive.
  Node kept;
  {
    Document third = Document::Parse("<z><y>kept</y></z>");
    // The only handle left after the scope is to an inner node, yet the whole tree, up to the root
    // "z", must stay reachable from it.
    kept = third.DocumentElement().FirstChild();
  }
  EXPECT_EQ(kept.Text(), "kept");
  EXPECT_EQ(kept.OwnerDocument().DocumentElement().Name(), "z");

  // A node moved away from a document that then goes stays valid with its
  // new document, and the other way round.
  Node row;
  {
    Document target = Document::Create();
    target.AsNode().AppendChild(target.CreateElement("T"));
    Document source = Document::Parse("<S><Row n=\"1\"/></S>");
    row = source.DocumentElement().FirstChild();
    // Both documents go out of scope after this, and the target is then held by "row" alone. The
    // check below goes from the node back to its owner to show that it is the target that lives
    // on.
    target.DocumentElement().AppendChild(row);
  }
  EXPECT_EQ(row.OwnerDocument().Xml(), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<T><Row n=\"1\"/></T>\n");

  // Namespaces travel with a moved node, and its names stay as they were.
  Document ns = Document::Parse("<r><a xmlns:q=\"urn:q\"><q:b/></a></r>");
  Node ns_moved;
  {
    // Both namespaces are declared on "s", which stays behind. The moved element must therefore
    // get its own xmlns:p, and its child "u" its own xmlns, or the output would have an undeclared
    // prefix and "u" would change its namespace.
    Document source = Document::Parse("<s xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:t><u/></p:t></s>");
    ns_moved = ns.DocumentElement().AppendChild(source.DocumentElement().FirstChild());
  }
  // The star finds q:b without naming its prefix. Leaving "a", it takes along a copy of the
  // declaration, while "a" keeps the original although nothing there uses it now.
  ns.DocumentElement().AppendChild(ns.DocumentElement().SelectSingleNode("a/*"));
  EXPECT_EQ(ns_moved.FirstChild().Name(), "u");
  EXPECT_EQ(ns.DocumentElement().Xml(),
            "<r><a xmlns:q=\"urn:q\"/><p:t xmlns:p=\"urn:p\"><u xmlns=\"urn:d\"/></p:t>"
            "<q:b xmlns:q=\"urn:q\"/></r>");
}

TEST_F(XmlTest, RemovedAndCreatedNodesStayUsable) {
  Document doc = Document::Parse("<r><a>1</a><b>2</b></r>");
  Node r = doc.DocumentElement();
  Node a = r.RemoveChild(r.FirstChild());
  EXPECT_EQ(r.Xml(), "<r><b>2</b></r>");
  EXPECT_EQ(a.Xml(), "<a>1</a>");
  r.AppendChild(a);
  EXPECT_EQ(r.Xml(), "<r><b>2</b><a>1</a></r>");
  // Moving children one by one to the end of another element (the help
  // document does this).
  Document other = Document::Parse("<o/>");
  while (r.HasChildNodes()) other.DocumentElement().AppendChild(r.FirstChild());
  // Each append takes the first child out of "r"; that is what ends the loop and keeps the
  // children in order.
  EXPECT_EQ(other.DocumentElement().Xml(), "<o><b>2</b><a>1</a></o>");
  // Created but never inserted: freed with the document.
  doc.CreateElement("loose").SetText("x");
  doc.CreateAttribute("loose");
}

// ---------------------------------------------------------------------------
// XPath

TEST_F(XmlTest, SelectsRelativeToTheContextNode) {
  Document doc = Document::Parse(
      "<Data><DataSet Field=\"A|B\"><Row Data=\"1\"/><Row Data=\"2\"/></DataSet>"
      "<X><DataSet Field=\"inner\"/></X></Data>");
  Node root = doc.DocumentElement();
  // A relative path looks only at the context node's children, so the "inner" DataSet below X is
  // not a candidate.
  EXPECT_EQ(root.SelectSingleNode("DataSet/@Field").Value(), "A|B");
  std::vector<std::string> values;
  for (const Node& n : root.SelectNodes("DataSet/Row/@Data")) values.push_back(n.Value());
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(root.SelectSingleNode("X").SelectSingleNode("DataSet/@Field").Value(), "inner");
  // A leading "//" starts at the document whatever the context node is, so both DataSet elements
  // are found.
  EXPECT_EQ(root.SelectNodes("//*/DataSet").size(), 2u);
  EXPECT_EQ(root.SelectNodes("Row").size(), 0u);
  EXPECT_FALSE(root.SelectSingleNode("Nothing"));
  // From the document node the path has to name the root element first. XPath positions start at
  // 1, unlike Child() and Attribute().
  EXPECT_EQ(doc.AsNode().SelectSingleNode("Data/DataSet/Row[2]/@Data").Value(), "2");
  // A union comes back in document order.
  std::vector<Node> both = root.SelectNodes("X | DataSet");
  // The expression names X first, but DataSet stands earlier in the text and so comes first.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Name(), "DataSet");
}

TEST_F(XmlTest, InvalidOrNonNodeExpressionsRaiseXmlErrors) {
  Node root = Document::Parse("<a><b/></a>").DocumentElement();
  // Two kinds of failure: the first three are not valid XPath, the last three are valid but yield
  // a number, a string and a number instead of nodes.
  for (const char* expression : {"", "b[", "///", "count(b)", "'text'", "1 + 1"}) {
    EXPECT_THROW(root.SelectSingleNode(expression), EXmlError) << expression;
    EXPECT_THROW(root.SelectNodes(expression), EXmlError) << expression;
  }
  // The GBK expression must be converted like any other text. Finding nothing is then an ordinary
  // empty result, not an error.
  EXPECT_EQ(root.SelectSingleNode(kGbkShift).Name(), "");  // a valid name, no match
}

// ---------------------------------------------------------------------------
// Untrusted documents

long PeakRssKb() {
  // ru_maxrss is a high-water mark, in kilobytes on Linux, and does not fall when memory is freed.
  // The difference of two calls is growth beyond the highest use so far.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(XmlTest, DocumentsCannotReachFilesOrExhaustMemory) {
  test::TestEnv env;
  // The files really exist and hold a marker word, so a parser that opened one would bring the
  // marker into the result.
  const std::string secret = env.WriteFile("secret.txt", "TOPSECRET-FILE");
  const std::string dtd = env.WriteFile(
      "evil.dtd", "<!ENTITY stdd \"TOPSECRET-DTD\"><!ENTITY % inner \"<!ENTITY leak 'TOPSECRET-PE'>\"> %inner;");
  // Each level refers ten times to the one below, so lol9 would stand for 10^9 copies of "lol",
  // about 3 GB from a text of under 1 KB.
  std::string lol = "<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    lol += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) lol += "&lol" + std::to_string(i - 1) + ";";
    lol += "\">";
  }
  // One entity of 100 KB referenced 4,000 times would make 400 MB of text.
  std::string big_refs;
  for (int i = 0; i < 4000; ++i) big_refs += "&big;";
  // There is no nesting here, so a bound on entity depth alone would not stop it; the total amount
  // of expanded text has to be bounded.
  const std::string big = "<!ENTITY big \"" + std::string(100000, 'x') + "\">";

  struct Attack {
    const char* name;
    std::string text;
    bool parses;  // whether a root element is expected
  };
  // A root is expected where the external entity is declared but simply not loaded, and for
  // XInclude, whose element stays an ordinary one. Where the declarations themselves would have to
  // come from outside, the references stay undeclared and the parse fails.
  const Attack attacks[] = {
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>", true},
      {"external entity, relative", "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secret + "\">]><a>[&e;]</a>", true},
      {"external entity in a DTD", "<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>&stdd;&leak;</a>", false},
      {"external parameter entity",
       "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><a>&stdd;</a>", false},
      {"XInclude",
       "<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://" + secret +
           "\" parse=\"text\"/></a>",
       true},
      {"exponential entities", "<!DOCTYPE a [" + lol + "]><a>&lol9;</a>", false},
      {"exponential entities in an attribute", "<!DOCTYPE a [" + lol + "]><a v=\"&lol9;\"/>", false},
      {"quadratic entities", "<!DOCTYPE a [" + big + "]><a>" + big_refs + "</a>", false},
      {"quadratic entities in an attribute", "<!DOCTYPE a [" + big + "]><a v=\"" + big_refs + "\"/>",
       false},
  };
  for (const Attack& attack : attacks) {
    long rss_before = PeakRssKb();
    auto start = std::chrono::steady_clock::now();
    Document doc = Document::Parse(attack.text);
    // Collects the output, the text and then the value of each node and attribute, so loaded
    // content is found wherever it might have landed. A document without root adds empty strings.
    std::string everything = doc.Xml() + doc.DocumentElement().Text();
    for (const Node& n : doc.AsNode().SelectNodes("//node() | //@*")) everything += n.Value();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(everything.find("TOPSECRET"), std::string::npos) << attack.name << ": " << everything;
    EXPECT_EQ(static_cast<bool>(doc.DocumentElement()), attack.parses) << attack.name;
    EXPECT_LT(seconds, 2.0) << attack.name;
    // The limit is 64 MB, far below the 400 MB that full expansion of the repeated entity would
    // take.
    EXPECT_LT(PeakRssKb() - rss_before, 64 * 1024) << attack.name;
  }
}

TEST_F(XmlTest, EntityExpansionWithinTheBoundIsKept) {
  // Expansion as large as the document's own text is no attack.
  std::string refs;
  // Each "&stdd;|" is 7 bytes and expands to the same 7, so text and attribute must each come to
  // 140,000 bytes. A bound on the mere number of references would wrongly refuse this.
  for (int i = 0; i < 20000; ++i) refs += "&stdd;|";
  Document doc = Document::Parse(kStddHeader + "<a v=\"" + refs + "\">" + refs + "</a>");
  ASSERT_TRUE(doc.DocumentElement());
  EXPECT_EQ(doc.DocumentElement().Text().size(), refs.size());
  EXPECT_EQ(doc.DocumentElement().Attribute("v").Value().size(), refs.size());
  // Entities that hold markup expand to copies of it.
  Document markup = Document::Parse("<!DOCTYPE a [<!ENTITY m \"<b k='&#38;#38;stdd;'>t</b>\">]><a>&m;&m;</a>");
  // The doubled escape is undone in two steps: reading the declaration turns &#38;#38;stdd; into
  // &#38;stdd;, and using the entity turns that into &stdd;, which is written with &amp;.
  EXPECT_EQ(markup.DocumentElement().Xml(), "<a><b k=\"&amp;stdd;\">t</b><b k=\"&amp;stdd;\">t</b></a>");
}

// ---------------------------------------------------------------------------
// Cost

// A "Service" document of about `bytes` bytes with rows, attributes, GBK
// text and entity references.
std::string LargeDocument(size_t bytes) {
  std::string text = kStddHeader + "<Service><Data><DataSet Field=\"ID|Name|Memo\">";
  // The line end after each row is white space between elements, so parsing drops it and the
  // output can be shorter than the input.
  const std::string row = "<Row Data=\"00042|" + kGbkShift + "&amp;stdd;x|a&lt;b\"/><Memo>line " +
                          kGbkShift + "\nnext &stdd; line</Memo>\n";
  while (text.size() < bytes) text += row;
  // Whole rows are added until the size is reached, so the result runs over by at most one row and
  // the closing tags.
  text += "</DataSet></Data></Service>";
  return text;
}

double ParseAndSerialiseSeconds(const std::string& text) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    Document doc = Document::Parse(text);
    std::string out = doc.Xml();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A refused document would give an empty output in almost no time and pass for a fast one.
    // Half the size is enough to rule that out.
    EXPECT_GT(out.size(), text.size() / 2);
    // The shortest of three runs is the one least disturbed by other work on the machine.
    best = std::min(best, seconds);
  }
  return best;
}

TEST_F(XmlTest, ParsingAndSerialisingAreLinearInTheSize) {
  double small = ParseAndSerialiseSeconds(LargeDocument(1 << 20));
  double large = ParseAndSerialiseSeconds(LargeDocument(10 << 20));
  // Linear cost gives a ratio near 10 (a little more once the text no
  // longer fits the caches, and on a loaded machine); quadratic cost
  // would give about 100.
  EXPECT_LT(large / small, 30.0) << "1 MB: " << small << " s, 10 MB: " << large << " s";
}

TEST_F(XmlTest, DistinctNamesAreCountedAtEveryDepth) {
  struct Case {
    const char* text;
    bool refused;
  };
  // At most four distinct names: element names, attribute names and
  // processing-instruction targets together; repeats, values, comments and
  // CDATA sections count nothing.
  const Case kCases[] = {
      {"<a><b><c><d/></c></b></a>", false},
      {"<a><b><c><d><e/></d></c></b></a>", true},
      {"<a><a><a b='1'/><a b='2' c = '3'/></a></a>", false},
      {"<a b='1' c='1' d='1' e='1'/>", true},
      {"<a><b x='1'/><b y='1'/><b z='1'/></a>", true},
      {"<?p1 x?><a><?p2 y?><?p3?></a>", false},
      {"<?p1 x?><a><?p2 y?><?p3?><?p4 z?></a>", true},
      {"<a b='c d=1 e=2 f=3 &gt;'><!-- <g/><h/><i/> --><![CDATA[<j/><k/>]]></a>", false},
      {"<a\r\n b\t=\n'1'\nc='2'/>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ParseLimits limits;
    // For example, a, b, x, y and z in the fifth case make five names and are refused, while three
    // processing-instruction targets and one element make exactly four and pass.
    limits.MaxNames = 4;
    std::string reason;
    Document doc = Document::Parse(c.text, limits, reason);
    EXPECT_EQ(!doc.DocumentElement(), c.refused) << reason;
    if (c.refused) {
      // A missing root alone could also mean malformed text; the reason proves that it was the
      // limit that refused it.
      EXPECT_NE(reason.find("more than 4 distinct names"), std::string::npos) << reason;
    }
  }
}

// ---------------------------------------------------------------------------
// The library's own entity declaration and the kept parser

// Everything a caller can see of a parse: the reason, the root as it comes
// out before anything looks at the top level, then the top level and the
// whole document.
std::string Observed(std::string_view text, bool limited) {
  std::string reason;
  ParseLimits limits;
  if (limited) {
    // Small enough for some of the test bodies to cross: one has six attributes on its root,
    // another has seven different names among the root's children.
    limits.MaxElements = 50;
    limits.MaxAttributes = 5;
    limits.MaxRootChildNames = 5;
  }
  // The call without limits reports no reason, so that part of the result stays empty there.
  Document doc = limited ? Document::Parse(text, limits, reason) : Document::Parse(text);
  Node root = doc.DocumentElement();
  // The order matters: the root is read before its siblings, its parent and the document, so a
  // difference that vanishes once the top level is looked at still shows.
  std::string seen = "reason=" + reason + "\nroot=" + root.Xml() + "\ntext=" + root.Text();
  for (Node n = root.PreviousSibling(); n; n = n.PreviousSibling())
    seen += "\nbefore=" + std::to_string(static_cast<int>(n.Type())) + n.Name() + n.Xml();
  if (root) seen += "\nparent=" + std::to_string(static_cast<int>(root.Parent().Type()));
  for (Node n = doc.AsNode().FirstChild(); n; n = n.NextSibling())
    seen += "\nchild=" + std::to_string(static_cast<int>(n.Type())) + n.Name();
  return seen + "\ndocument=" + doc.Xml();
}

TEST_F(XmlTest, TheLibrarysEntityDeclarationReadsAsAnyOtherSpelling) {
  // The declaration exactly as the library adds it may be left to the
  // document instead of the parser; the same declaration spelt with a blank
  // more is always parsed. Both must give the same in every respect.
  const std::string kSpelledOtherwise = "<!DOCTYPE SC [<!ENTITY stdd \"&amp;stdd;\">]>";
  const std::string kOwn = "<!DOCTYPE SC[<!ENTITY stdd \"&amp;stdd;\">]>";
  // The variants test where the declaration is taken to end. In the one with encoding "a?>b", the
  // first "?>" lies inside a quoted value.
  const std::vector<std::string> declarations = {
      "<?xml version=\"1.0\" encoding=\"GB2312\"?>", "<?xml version=\"1.0\"?>",
      "<?xml version='1.1' encoding='GBK' standalone='yes'?>", "<?xml version=\"1.0\" encoding=\"a?>b\"?>",
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>"};
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "<d>";
  // Sound and broken bodies are mixed on purpose: a second declaration or DOCTYPE, undefined
  // entities, two roots and text alone must fail alike under both spellings.
  const std::vector<std::string> bodies = {
      "<a/>", "<a>x &amp; &lt;&gt;&quot;&apos; &#13;&#x1F600;&#9; y</a>", "<!--c--><a/><!--d-->",
      "<?pi x?><a b=\"&#10;&amp;\"/>", "<a><![CDATA[&stdd; <!DOCTYPE]]></a>", "<a>&stdd;|&stdd;</a>",
      "<a>&undefined;</a>", "<a>& b</a>", "<a><b></a>", "", "text", "<a/><b/>", "<a b='1' b='2'/>",
      "<a>\x01</a>", "<?xml version='1.0'?><a/>", "<!DOCTYPE x><a/>", "<a xmlns:p='u'><p:b p:c='1'/></a>",
      "<p:a q:b='1'/>", "<a>" + kGbkShift + "</a>", "<a>\r\n line\r\n</a>", nested, "<a>]]></a>",
      "\n\n<a>\n<b/>\n</a>\n<!-- -->", "<a><!- x --></a>", "<a b='<'/>",
      "<r>" + std::string(60, 'x') + "<e/><e/><e/><e/><e/><e/><f/><g/><h/><i/><j/><k/></r>",
      "<r a='1' b='2' c='3' d='4' e='5' f='6'/>"};
  for (const std::string& declaration : declarations)
    for (const std::string& body : bodies)
      for (bool limited : {false, true}) {
        const std::string own = declaration + kOwn + body;
        // The compared strings include the reason, so error messages and their line numbers must
        // agree too, not just the trees.
        EXPECT_EQ(Observed(own, limited), Observed(declaration + kSpelledOtherwise + body, limited))
            << own << (limited ? " (with limits)" : "");
      }
}

TEST_F(XmlTest, TheKeptParserForgetsWhatItReadBefore) {
  // Many distinct names, an element of many attributes, a deep tree and a
  // text that fails: each parse afterwards reads as on a fresh parser.
  std::string names = "<r>";
  for (int i = 0; i < 6000; ++i) names += "<n" + std::to_string(i) + "/>";
  names += "</r>";
  std::string attributes = "<r";
  for (int i = 0; i < 3000; ++i) attributes += " a" + std::to_string(i) + "='1'";
  attributes += "/>";
  std::string deep;
  for (int i = 0; i < 250; ++i) deep += "<d>";
  for (int i = 0; i < 250; ++i) deep += "</d>";
  const std::string probe = "<?xml version=\"1.0\"?><p x='&#65;'>&amp;&#x42;</p>";
  const std::string want = Document::Parse(probe).DocumentElement().Xml();
  // Pins the expected value to a literal, so the later comparisons do not rest merely on the first
  // parse having been right.
  EXPECT_EQ(want, "<p x=\"A\">&amp;B</p>");
  for (const std::string& before : {names, attributes, deep, std::string("<a><b></a>"), std::string("<a>&x;</a>")}) {
    Document doc = Document::Parse(before);
    std::string reason;
    // A failing parse comes right before the probes, so the parser must also recover from stopping
    // in the middle of a tag.
    Document failed = Document::Parse("<a", ParseLimits(), reason);
    EXPECT_EQ(reason, "line 1: Couldn't find end of Start Tag a line 1");
    EXPECT_EQ(Document::Parse(probe).DocumentElement().Xml(), want) << before.substr(0, 40);
    EXPECT_EQ(Document::Parse(probe, ParseLimits(), reason).DocumentElement().Xml(), want);
    // The string still held the message of the failed parse above, so a successful parse has to
    // clear it.
    EXPECT_EQ(reason, "");
  }
}

TEST_F(XmlTest, ThreadsParseAtOnceEachWithItsOwnParser) {
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write the same element and no lock is needed.
  // The counters are read only after all threads are joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 500; ++i) {
        // The value is unique to thread and round, such as "2-17", so anything picked up from
        // another thread's parse shows as a mismatch.
        const std::string value = std::to_string(t) + "-" + std::to_string(i);
        Document doc = Document::Parse(kStddHeader + "<a v='" + value + "'>&stdd;" + value + "<b/></a>");
        Node root = doc.DocumentElement();
        if (root.Attribute("v").Value() != value || root.Text() != "&stdd;" + value) ++wrong[t];
        std::string reason;
        Document::Parse("<a>" + value + "</b>", ParseLimits(), reason);
        if (reason.find("line 1:") != 0) ++wrong[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace shift::xml
