// Faults the fuzz targets found, each kept as a test named after what it
// protects (the inputs are also in the fuzz corpora).
#include <string>
#include <vector>

#include "support/XmlUtils.h"
#include "tests/reliability/reliability_fixture.h"

namespace shift::test {
namespace {

// A namespace value holding "&", "<" or both quotes was written as it
// stands, so the serialised element did not parse again.
TEST(FuzzRegressionTest, NamespaceValuesAreWrittenSoThatTheyParseAgain) {
  for (const std::string value : {"u*r&stdd;", "a&amp;b", "a&lt;b&gt;", "&quot;'", "a&#9;b&#10;"}) {
    SCOPED_TRACE(value);
    xml::Node root = ParseXMLDocument("<p:a xmlns:p=\"" + value + "\"><p:b x=\"1\">t</p:b></p:a>").DocumentElement();
    ASSERT_FALSE(root.IsNull());
    xml::Node again = LoadXMLDocument(root.Xml()).DocumentElement();
    EXPECT_EQ(again.Name(), "p:a") << root.Xml();
    EXPECT_EQ(again.Text(), "t");
    // The document's own serialisation takes the same way.
    EXPECT_FALSE(LoadXMLDocument(root.OwnerDocument().Xml()).DocumentElement().IsNull());
  }
}

// Through a request, a section declaring such a namespace was dropped:
// its pool could not parse it again, so the agent condition was lost and
// every row came back.
TEST_F(ReliabilityTest, AgentOptionWithANamespaceDeclarationStillFilters) {
  const Answer answer =
      Ask("GetData", Request("<AgentOption xmlns:x=\"&stdd;\">NO001 = 'A02'</AgentOption>"
                             "<PropertyList>NO001</PropertyList>"));
  EXPECT_EQ(answer.status, "0") << answer.error;
  EXPECT_EQ(answer.rows, 1) << answer.response;
}

}  // namespace
}  // namespace shift::test
