// The escape rules of platform/XmlEscape.h, byte for byte, for each of the
// three uses, and the writers that take them.

#include <gtest/gtest.h>

#include <string>

#include "data/DataSetXml.h"
#include "platform/XmlEscape.h"
#include "support/XmlUtils.h"

namespace shift {
namespace {

using xml::Escape;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string as_text;        // Escape::kText
  std::string as_clean_text;  // Escape::kCleanText
  std::string as_attribute;   // Escape::kAttribute
};

const EscapeCase kCases[] = {
    {"plain text stays", "abc 123", "abc 123", "abc 123", "abc 123"},
    {"empty", "", "", "", ""},
    {"markup bytes", "a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
    {"an escape is escaped again", "&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
    {"quotes", "\"'", "\"'", "\"'", "&quot;'"},
    {"tab and line feed", "a\tb\nc", "a\tb\nc", "a\tb\nc", "a&#9;b&#10;c"},
    {"carriage return", "a\r\nb", "a\r\nb", "a&#13;\nb", "a&#13;&#10;b"},
    {"forbidden control bytes", std::string("a\x01" "b\x1F" "c\x00", 6), std::string("a\x01" "b\x1F" "c\x00", 6),
     "a?b?c?", std::string("a\x01" "b\x1F" "c\x00", 6)},
    {"delete and bytes above ASCII stay", "\x7F\x80\xFE", "\x7F\x80\xFE", "\x7F\x80\xFE", "\x7F\x80\xFE"},
    // GBK: the trail byte of a double-byte character is never a byte that
    // any rule changes.
    {"double-byte characters", "\xD6\xD0<\xCE\xC4", "\xD6\xD0&lt;\xCE\xC4", "\xD6\xD0&lt;\xCE\xC4",
     "\xD6\xD0&lt;\xCE\xC4"},
};

TEST(XmlEscape, EachModeByTable) {
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml::Escaped(c.text, Escape::kText), c.as_text);
    EXPECT_EQ(xml::Escaped(c.text, Escape::kCleanText), c.as_clean_text);
    EXPECT_EQ(xml::Escaped(c.text, Escape::kAttribute), c.as_attribute);
    // Appending keeps what the string held.
    std::string out = "<x>";
    xml::AppendEscaped(out, c.text, Escape::kAttribute);
    EXPECT_EQ(out, "<x>" + c.as_attribute);
  }
}

// Every byte: EscapeOf and Escaped agree, and only the bytes named by the
// rules change.
TEST(XmlEscape, EveryByteOfEveryMode) {
  for (Escape mode : {Escape::kText, Escape::kCleanText, Escape::kAttribute}) {
    int changed = 0;
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      const char* escape = xml::EscapeOf(static_cast<unsigned char>(b), mode);
      EXPECT_EQ(xml::Escaped(one, mode), escape != nullptr ? std::string(escape) : one) << b;
      if (escape != nullptr) ++changed;
    }
    // kText: & < >; kCleanText: those and the 30 control bytes but tab and
    // line feed; kAttribute: those, the quote, tab, line feed, return.
    EXPECT_EQ(changed, mode == Escape::kText ? 3 : mode == Escape::kCleanText ? 33 : 7);
  }
}

// The writers of the library give what the rules say.
TEST(XmlEscape, WritersUseTheRules) {
  std::string attribute;
  AppendEscapedAttribute(attribute, "a\"b\r\n<&>");
  EXPECT_EQ(attribute, "a&quot;b&#13;&#10;&lt;&amp;&gt;");

  std::string element;
  ASSERT_TRUE(AppendTextElement(element, "E", std::string("a\rb\x02<", 5)));
  EXPECT_EQ(element, "<E>a&#13;b?&lt;</E>");
}

}  // namespace
}  // namespace shift
