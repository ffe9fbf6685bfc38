#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/drivers/Sql.h"
#include "platform/XmlCheck.h"

namespace shift::codepage {
namespace {

// "班次" (shift) in GBK: B0 E0 B4 CE. "表" is B1 ED; "丨" is D8 AD... The
// character 0x81 0x7C has the ASCII byte "|" as its trail byte.
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
const std::string kTrailPipe = "\x81\x7C";

class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSystemCodePage("GBK"); }
  void TearDown() override { SetSystemCodePage("GBK"); }
};

TEST_F(CodePageTest, RoundTripsGbkThroughUtf8AndUtf16) {
  EXPECT_EQ(ToUtf8(kGbkShift), "\xE7\x8F\xAD\xE6\xAC\xA1");
  EXPECT_EQ(FromUtf8("\xE7\x8F\xAD\xE6\xAC\xA1"), kGbkShift);
  EXPECT_EQ(FromUtf16(ToUtf16("a" + kGbkShift + "b")), "a" + kGbkShift + "b");
  EXPECT_EQ(Local("班次"), kGbkShift);
}

TEST_F(CodePageTest, UnrepresentableAndInvalidBecomeQuestionMarks) {
  // U+20AC EURO SIGN is not in GBK... it is in CP936 as 0x80 but not in
  // glibc's GBK; an emoji surely is not.
  EXPECT_EQ(FromUtf8("a\xF0\x9F\x98\x80z"), "a?z");
  // A lone lead byte at the end of GBK text.
  EXPECT_EQ(ToUtf8("ab\xB0"), "ab?");
  // Invalid UTF-8.
  EXPECT_EQ(FromUtf8("a\xFFz"), "a?z");
}

TEST_F(CodePageTest, FindNeverMatchesOnATrailByte) {
  std::string text = "a" + kTrailPipe + "b|c";
  EXPECT_EQ(Find(text, "|"), 4u);
  EXPECT_EQ(Find(text, "|", 5), std::string_view::npos);
  EXPECT_EQ(Find("abc", ""), std::string_view::npos);
  SetSystemCodePage("UTF-8");
  EXPECT_EQ(Find(text, "|"), 2u);
}

TEST_F(CodePageTest, UnknownCodePageIsRejected) {
  EXPECT_THROW(SetSystemCodePage("NO-SUCH-CODEPAGE"), EPlatformError);
  EXPECT_EQ(SystemCodePage(), "GBK");
}

// Every character of the code page, one by one: whatever the table lets
// through comes back unchanged from the round trip, and may stand in XML.
TEST_F(CodePageTest, StableTextSurvivesTheRoundTrip) {
  for (const char* name : {"GBK", "GB18030", "CP936"}) {
    SCOPED_TRACE(name);
    SetSystemCodePage(name);
    std::string all_stable;
    int stable = 0;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
      for (int trail = 0; trail <= 0xFF; ++trail) {
        const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
        if (!IsStableText(pair)) continue;
        ASSERT_EQ(FromUtf8(ToUtf8(pair)), pair) << std::hex << lead << " " << trail;
        // A byte that never leads stands alone; its pair is two characters.
        if (lead == 0x80 || lead == 0xFF) continue;
        ++stable;
        all_stable += pair;
      }
      const std::string alone(1, static_cast<char>(lead));
      if (IsStableText(alone)) {
        EXPECT_TRUE(lead == 0x80 || lead == 0xFF) << "a lead byte alone: " << lead;
        ASSERT_EQ(FromUtf8(ToUtf8(alone)), alone) << std::hex << lead;
        all_stable += alone;
      }
    }
    // The common characters are known, so the fast path is taken for them.
    EXPECT_TRUE(IsStableText(kGbkShift + Local("早班 12，夜班") + kTrailPipe));
    EXPECT_GT(stable, 20000);
    EXPECT_TRUE(xml::IsWellFormedElement("<a b=\"" + all_stable + "\">" + all_stable + "</a>"));
    EXPECT_EQ(FromUtf8(ToUtf8(all_stable)), all_stable);
  }
}

TEST_F(CodePageTest, StableTextCases) {
  struct Case {
    const char* what;
    const char* codepage;
    std::string text;
    bool stable;
  };
  const std::vector<Case> cases = {
      {"empty", "GBK", "", true},
      {"ASCII with control characters", "GBK", std::string("a\x01\t\0z", 5), true},
      {"Chinese among ASCII", "GBK", "x" + kGbkShift + "y" + kGbkShift, true},
      {"a lead byte at the end", "GBK", "ab\xB0", false},
      {"a pair that is no character", "GBK", "a\x81\x20z", false},
      {"0xFF, which is no character", "GBK", "a\xFF", false},
      {"a four-byte sequence", "GB18030", "\x81\x30\x81\x30", false},
      {"a valid pair after an invalid one", "GBK", "\xFF" + kGbkShift, false},
      {"high bytes in UTF-8", "UTF-8", "\xE7\x8F\xAD", false},
      {"ASCII in UTF-8", "UTF-8", "plain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSystemCodePage(c.codepage);
    EXPECT_EQ(IsStableText(c.text), c.stable);
    if (c.stable) {
      EXPECT_EQ(FromUtf8(ToUtf8(c.text)), c.text);
    }
  }
  // The table follows a change of code page.
  SetSystemCodePage("GBK");
  EXPECT_TRUE(IsStableText(kGbkShift));
  SetSystemCodePage("ISO-8859-1");
  EXPECT_FALSE(IsStableText(kGbkShift));
  SetSystemCodePage("GBK");
  EXPECT_TRUE(IsStableText(kGbkShift));
}

// A lead byte is a double-byte character only with a trail byte after it;
// otherwise it is one byte on its own, which the decoder writes as "?",
// keeping the byte after it. CharLength, Find and the converters agree.
TEST_F(CodePageTest, LeadBytesWithoutTrailBytesStandAlone) {
  struct Case {
    const char* codepage;
    std::string text;
    std::string utf8;    // ToUtf8(text)
    size_t first_length;  // CharLength(text, 0)
  };
  const Case kCases[] = {
      // Trail bytes in the ASCII range stay trail bytes.
      {"GBK", "\x81\x40", "\xE4\xB8\x82", 2},  // "@"
      {"GBK", "\x81\x5C", "\xE4\xB9\x97", 2},  // "\"
      {"GBK", "\x81\x7C", "\xE4\xBA\x85", 2},  // "|"
      {"GBK", "\x81\x7E", "\xE4\xBA\x8A", 2},  // "~"
      {"GBK", kGbkShift, "\xE7\x8F\xAD\xE6\xAC\xA1", 2},
      // A lead byte before a quote, a blank, a control byte, 0x7F, 0xFF,
      // a digit or the end.
      {"GBK", "\x81\"/>", "?\"/>", 1},
      {"GBK", "\x81'", "?'", 1},
      {"GBK", "\xFE ", "? ", 1},
      {"GBK", "\x81\n", "?\n", 1},
      {"GBK", "\x81\x7F", "?\x7F", 1},
      {"GBK", "\xB0\xFF", "??", 1},
      {"GBK", "\x81\x30", "?0", 1},
      {"GBK", "\xB0", "?", 1},
      // GB18030's four-byte forms start with a digit after the lead byte.
      {"GB18030", "\x81\x30\x81\x30", "\xC2\x80", 2},
      {"GB18030", "\x81'", "?'", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.codepage + (" " + c.utf8));
    SetSystemCodePage(c.codepage);
    EXPECT_EQ(ToUtf8(c.text), c.utf8);
    EXPECT_EQ(CharLength(c.text, 0), c.first_length);
    EXPECT_EQ(FromUtf16(ToUtf16(c.text)), FromUtf8(c.utf8));
  }
  // The quote after a lone lead byte closes its attribute value, for the
  // scanners as for the decoder.
  const std::string value = "Value=\"A01\x81\"/> Other=\"|\"";
  EXPECT_EQ(Find(value, "\"", 7), 11u);
  EXPECT_EQ(Find(value, "|"), 22u);
  std::vector<std::string> names;
  EXPECT_EQ(db::ReplaceParameterMarkers("select 'A\x81' as X, :K", &names), "select 'A\x81' as X, ?");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "K");
  // And a trail byte that looks like a quote-free ASCII byte keeps its
  // character whole: the "|" of 0x81 0x7C is no match.
  EXPECT_EQ(Find(kTrailPipe + "|", "|"), 2u);
}

}  // namespace
}  // namespace shift::codepage
