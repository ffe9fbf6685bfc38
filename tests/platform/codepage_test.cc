#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include "platform/Error.h"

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

}  // namespace
}  // namespace shift::codepage
