// Section pools read their element from the tree of the request (SetNode)
// exactly as they read its serialised text (SetXML): values, names,
// failures, trace entries, handlers, and the tree itself left unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "business/BusinessBase.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"
#include "platform/CodePage.h"
#include "platform/Env.h"
#include "pools/BaseClass.h"
#include "support/XmlUtils.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// "班次" (shift) in GBK, and a GBK character whose trail byte is "|".
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
const std::string kTrailBar = "\x81\x7C";

// Sections of every kind a request may carry, hostile ones among them.
const std::vector<std::string> kSections = {
    "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"IN\" Value=\"A|B&stdd;C|" + kTrailBar +
        "\"/><Group Type=\"or\"><Property Name=\"NP002\" Type=\" equal \" Value=\"1\"/>"
        "<Property Name=\"NP002\" Type=\"BIGTHAN\" Value=\"o'k&#13;\"/></Group></Group></Condition>",
    "<Condition Type=\"or\"><Property Name=\"NO001\" Type=\"EQUAL\" Value=\"x\"/>"
    "<Group Type=\"and\"><Property Name=\"NO002\" Type=\"LIKE\" Value=\"%" + kGbkShift + "%\"/></Group></Condition>",
    "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"EQUAL;drop\" Value=\"1\"/></Group></Condition>",
    "<Condition><Group Type=\"and\"><Property Name=\"NO001 or 1=1\" Type=\"EQUAL\" Value=\"1\"/></Group></Condition>",
    "<GroupCondition><Group Type=\"xor\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/>"
    "<Property Name=\"B\" Type=\"EQUAL\" Value=\"2\"/></Group></GroupCondition>",
    "<Group Type=\"and\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/><Group Type=\"or\">"
    "<Property Name=\"B\" Type=\"NOT  IN\" Value=\"1|2\"/></Group></Group>",
    // Which keywords the conversion rewrites: names with exact case,
    // outside any namespace, a "Property" below a "Group" below the root.
    "<Condition xmlns=\"urn:c\"><Group Type=\"and\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/>"
    "</Group></Condition>",
    "<c:Condition xmlns:c=\"urn:c\"><Group Type=\"and\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/>"
    "<Group Type=\"or\" xmlns=\"urn:g\"><Property Name=\"B\" Type=\"LIKE\" Value=\"2\" xmlns=\"\"/></Group>"
    "</Group>"
    "</c:Condition>",
    "<Condition><group Type=\"and\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/></group></Condition>",
    "<Condition><Group Type=\"and\"><PROPERTY Name=\"A\" Type=\"EQUAL\" Value=\"1\"/></Group></Condition>",
    "<Condition><Group Type=\"or\" xmlns:p=\"urn:p\"><Property Name=\"A\" p:Type=\"EQUAL\" Type=\"LIKE\" "
    "Value=\"1\"/><p:Property Name=\"B\" Type=\"EQUAL\" Value=\"2\"/></Group></Condition>",
    "<Group Type=\"and\"><Property Name=\"A\" Type=\"EQUAL\" Value=\"1\"/></Group>",
    "<Condition><Group Type=\"and\"><Group Type=\"or\"><Property Name=\"A\" Type=\" not   in \" "
    "Value=\"1|2\"/><Property Name=\"B\" Type=\"between\" Value=\"1|2\"/></Group></Group></Condition>",
    "<PropertyList>NO001| NO002 ||NO003&stdd;x|" + kTrailBar + "|</PropertyList>",
    "<PropertyList><Property Name=\"NO001|NO002\" Type=\"sum\"/><Property Name=\" \"/>"
    "<Property Name=\"NO003\" Type=\" \"/><property Name=\"X\"/>text</PropertyList>",
    "<OrderList>NO001|NP002 desc,NO003</OrderList>",
    "<OrderList>a<!--x|y-->|b<![CDATA[|c<]]></OrderList>",
    "<AgentOption>NO001 &gt; '1' &amp;&#13;&#10; and &lt;</AgentOption>",
    "<X>&#x1F600;" + kGbkShift + "&#xFFFD;</X>",
    "<p:Y q:a=\"1\">text</p:Y>",
    "<Z a=\"1\">  padded  <!-- c --> <?pi x?></Z>",
    "<W>\r\n\t</W>",
    "<V/>",
    "<U><a><b>deep</b></a>tail</U>",
    "<Data><Row A=\"1\"/></Data>",
};

// Factories are returned instead of pools because a pool keeps what it has read. Each comparison
// needs two fresh ones of the same class.
std::vector<std::function<std::unique_ptr<TBasePool>()>> PoolMakers() {
  return {
      [] {
        // The preset name shows in the result of Held whether a reading took the name of its
        // element or left the old one, as a failed reading does.
        auto pool = std::make_unique<TTextNodePool>();
        pool->NodeName = "Section";
        return pool;
      },
      [] { return std::make_unique<TOrderListPool>(); },
      [] { return std::make_unique<TGroupListPool>(); },
      [] { return std::make_unique<TGetDataPropertyListPool>(); },
      [] { return std::make_unique<TGetCaculatePropertyListPool>(); },
      [] { return std::make_unique<TConditionPool>(); },
      [] { return std::make_unique<TGroupConditionPool>(); },
      [] { return std::make_unique<TDefaultPool>(); },
  };
}

// What a pool holds after reading, or how the reading failed.
std::string Held(TBasePool& pool, const std::function<void()>& read) {
  // A raised Exception becomes the first line of the text and the state is listed after it. Two
  // ways of reading therefore match only if they fail with the same code and message and leave the
  // pool in the same condition.
  std::string held;
  try {
    read();
  } catch (const Exception& e) {
    held = "raised " + std::to_string(e.Code()) + " " + e.Message() + "\n";
  }
  held += std::string(pool.ClassName()) + " " + pool.NodeName + "\n";
  // The casts find out which fields the class has. They are independent tests, not a chain of
  // else, so a class that fits more than one would give the lines of each.
  if (auto* p = dynamic_cast<TBaseStrPool*>(&pool)) held += "Value=" + p->Value + "\n";
  if (auto* p = dynamic_cast<TBaseStringsPool*>(&pool))
    for (const std::string& s : p->Strings) held += "String=" + s + "\n";
  if (auto* p = dynamic_cast<TDefaultPool*>(&pool)) held += "Default=" + p->Value + "\n";
  return held;
}

class SectionNodesTest : public ::testing::Test {
 protected:
  // KeepLog is on so that readings leave entries in the trace file, which
  // TraceEntriesAreThoseOfTheText compares.
  SectionNodesTest() : lib_(test::LibraryOptions().KeepLog(true)) {}

  std::string Trace() {
    std::string text;
    Env::Default()->ReadFile(TraceFileName(), &text);
    return text;
  }

  test::LibraryScope lib_;
};

TEST_F(SectionNodesTest, EveryPoolReadsItsElementAsItsText) {
  // Four separators, 18 sections and 8 pool classes make 576 comparisons. The third separator is
  // four bytes long and the last is empty, so neither a one-byte nor a present separator can be
  // taken for granted.
  for (const std::string& separator : {std::string("|"), std::string(","), kGbkShift, std::string()}) {
    // Pools look the separator up in the global parameters while they read, so it has to be in
    // place before the first reading.
    GlobleParams->Seperator = separator;
    std::string request = "<Request>";
    for (const std::string& section : kSections) request += section;
    request += "</Request>";
    xml::Document doc = ParseXMLDocument(request);
    xml::Node root = doc.DocumentElement();
    // Without a root the loop below would run over nothing and the test would pass without
    // comparing.
    ASSERT_TRUE(root);
    // The snapshot is taken once, before the first pool, and compared after the last. A change
    // made by one pool would also reach the pools after it, since they share the tree.
    const std::string before = doc.Xml();
    for (xml::Node section = root.FirstChild(); section; section = section.NextSibling()) {
      for (const auto& make : PoolMakers()) {
        std::unique_ptr<TBasePool> by_text = make();
        std::unique_ptr<TBasePool> by_node = make();
        // The text comes from the node itself and not from kSections, so both pools start from the
        // same parsed content, with references in the form the serialiser gives them.
        const std::string from_text = Held(*by_text, [&] { by_text->SetXML(section.Xml()); });
        const std::string from_node = Held(*by_node, [&] { by_node->SetNode(section); });
        EXPECT_EQ(from_node, from_text) << "separator '" << separator << "', " << section.Xml();
      }
    }
    // No pool changed the tree it read from (the condition pools convert a
    // copy).
    EXPECT_EQ(doc.Xml(), before);
  }
}

TEST_F(SectionNodesTest, TraceEntriesAreThoseOfTheText) {
  GlobleParams->Seperator = "|";
  // The three chosen are the nested condition with an escaped separator, the plain property list
  // and the agent option with character references.
  xml::Document doc = ParseXMLDocument("<R>" + kSections[0] + kSections[6] + kSections[10] + "</R>");
  for (xml::Node section = doc.DocumentElement().FirstChild(); section; section = section.NextSibling()) {
    for (const auto& make : PoolMakers()) {
      // The file goes before each of the two readings, so Trace() returns the entries of one
      // reading. Without the second deletion the node's log would start with the text's entries.
      Env::Default()->DeleteFile(TraceFileName());
      std::unique_ptr<TBasePool> by_text = make();
      // Held is called for its catch: a pool that refuses the section still gets its trace
      // compared instead of ending the test.
      Held(*by_text, [&] { by_text->SetXML(section.Xml()); });
      const std::string from_text = Trace();
      Env::Default()->DeleteFile(TraceFileName());
      std::unique_ptr<TBasePool> by_node = make();
      Held(*by_node, [&] { by_node->SetNode(section); });
      // If neither way wrote an entry the two logs would match, so the text way must have written
      // something.
      EXPECT_FALSE(from_text.empty());
      EXPECT_EQ(Trace(), from_text) << by_node->ClassName() << " " << section.Name();
    }
  }
}

// A pool class of a host that reads its text in its own way.
class TShoutingPool : public TTextNodePool {
 public:
  // The "!" is added after the base class has read the text. A SetNode that took the value
  // straight from the tree would miss this override and give "a|b" instead of "a|b!".
  void FromXML(const std::string& xml) override {
    TTextNodePool::FromXML(xml);
    Value += "!";
  }
};

TEST_F(SectionNodesTest, HandlersAndDerivedReadersGetTheText) {
  xml::Document doc = ParseXMLDocument("<R><OrderList>a|b</OrderList></R>");
  xml::Node section = doc.DocumentElement().FirstChild();

  TShoutingPool shouting;

  test::Bind(shouting);
  shouting.SetNode(section);
  EXPECT_EQ(shouting.Value, "a|b!");

  GlobleParams->Seperator = "|";
  TOrderListPool pool;
  test::Bind(pool);
  std::string seen;
  pool.OnBeforeSetXML = [&seen](TBasePool&, std::string& xml) {
    seen = xml;
    xml = "<OrderList>c|d</OrderList>";
  };
  pool.SetNode(section);
  EXPECT_EQ(seen, "<OrderList>a|b</OrderList>");
  EXPECT_EQ(pool.Value, "c,d");

  TOrderListPool replaced;

  test::Bind(replaced);
  replaced.OnSetXML = [&seen](TBasePool&, const std::string& xml) { seen = "set " + xml; };
  replaced.SetNode(section);
  EXPECT_EQ(seen, "set <OrderList>a|b</OrderList>");
  EXPECT_EQ(replaced.Value, "");

  int after = 0;
  TOrderListPool counted;
  test::Bind(counted);
  counted.OnAfterSetXML = [&after](TBasePool&) { ++after; };
  counted.SetNode(section);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(counted.Value, "a,b");
}

// What an input pool and the global parameters hold after a request.
std::string InputState(TInputPool& input) {
  // Held is given a reading that does nothing, so it just lists what the pools already hold. Null
  // entries are passed over.
  std::string state;
  for (int i = 0; i < input.Pools.Count(); ++i) {
    TBasePool* pool = input.Pools.Items(i);
    if (pool != nullptr) state += Held(*pool, [] {});
  }
  state += "Extended=" + input.ExtendedProperties + "\n";
  // These values are global and the next request overwrites them, so the state has to be taken
  // before another SetXML runs.
  const TRequestParams params = TRequestParams::Save(*GlobleParams);
  state += "Params=" + params.DateFormat + "/" + params.Seperator + "/" + params.User + "/" + params.ObjectID + "/" +
           params.Origin + "/" + (params.IgnoreError ? "Y" : "N") + "/" + (params.AutoTrunc ? "Y" : "N") + "\n";
  return state;
}

TEST_F(SectionNodesTest, TheInputPoolReadsARequestAsEachSectionsText) {
  // A namespace declaration on the root sends every section the way of its
  // text; the sections use no prefix, so both ways must hold the same.
  // Handlers on the global parameters send them the way of the text too.
  const std::vector<std::string> separators = {"|", ",", kGbkShift};
  for (const std::string& separator : separators) {
    // The runs with a handler come second for each separator. The handler does nothing; that it is
    // set is what sends the global parameters the way of their text.
    for (bool handler : {false, true}) {
      std::string body = "<Seperator>" + separator + "</Seperator><DateFormat>yyyy-mm-dd</DateFormat>"
                         "<User>u&amp;" + kGbkShift + "</User><IgnoreError>Y</IgnoreError><Origin/>";
      // Sections that a pool refuses would stop the reading: left out here.
      for (size_t i : {0, 1, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17}) body += kSections[i];
      // The second Seperator element must not win: the Params check below expects the separator
      // given first.
      body += "<ExtendedProperties><E a=\"&lt;\">x</E></ExtendedProperties><Seperator>second</Seperator>";
      const std::string tree = "<?xml version=\"1.0\" encoding=\"GB2312\"?><Request AutoTrunc=\"N\">" + body +
                               "</Request>";
      // The two requests differ in one thing, the unused namespace declaration on the root, which
      // is what picks the way of reading.
      const std::string text = "<?xml version=\"1.0\" encoding=\"GB2312\"?><Request AutoTrunc=\"N\" "
                               "xmlns:unused=\"urn:x\">" + body + "</Request>";
      if (handler) GlobleParams->OnBeforeSetXML = [](TBasePool&, std::string&) {};
      TInputPool by_tree(nullptr);
      TInputPool by_text(nullptr);
      // A failure becomes part of the compared text and the state follows it, so a request that
      // stops half way must stop at the same point in both ways.
      std::string from_tree, from_text;
      try {
        by_tree.SetXML(tree);
      } catch (const Exception& e) {
        from_tree = std::string("raised ") + e.Message() + "\n";
      }
      // The state of the first pool is written down here, before by_text reads its request into
      // the same global parameters.
      from_tree += InputState(by_tree);
      try {
        by_text.SetXML(text);
      } catch (const Exception& e) {
        from_text = std::string("raised ") + e.Message() + "\n";
      }
      from_text += InputState(by_text);
      // GlobleParams outlives the pass of the loop. With the handler left in place, the next
      // separator's run without a handler would have one.
      GlobleParams->OnBeforeSetXML = nullptr;
      // Equality alone would hold if both ways read nothing, so the values are also checked
      // outright. With "|" the text is yyyy-mm-dd, "|", "u&" and the GBK name, then empty ObjectID
      // and Origin, Y from IgnoreError and N from the root's AutoTrunc attribute.
      EXPECT_NE(from_tree.find("Params=yyyy-mm-dd/" + separator + "/u&" + kGbkShift + "//" + "/Y/N"),
                std::string::npos)
          << from_tree;
      EXPECT_EQ(from_tree, from_text) << "separator '" << separator << "'" << (handler ? ", handler" : "");
    }
  }
}

}  // namespace
}  // namespace shift
