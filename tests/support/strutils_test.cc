/*
 * Checks the text helpers for pieces, replacement, name=value items, letter case, trimming and the
 * module path, mostly with tables of cases. A recurring concern is GBK text, in which the second
 * byte of a character can equal "|" or a letter and must not be taken for one. The fixture sets
 * the process-wide code page to GBK for this. ReplaceAll is checked by fixed cases, against the
 * slow ReplaceByRestarting on random text, and on a run long enough to expose quadratic work.
 */
#include "support/StrUtils.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// GBK 0x81 0x7C carries "|" as its trail byte; "班次" is B0E0 B4CE.
const std::string kTrailPipe = "\x81\x7C";
const std::string kShift = "\xB0\xE0\xB4\xCE";

class StrUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
};

TEST_F(StrUtilsTest, GetPieceAndCountPieces) {
  struct Case {
    std::string text, separator;
    int n;
    std::string piece;
  } const kCases[] = {
      {"a|b|c", "|", 2, "b"},
      {"a|b|c", "|", 3, "c"},
      {"a|b|c", "|", 4, ""},
      {"a|b|", "|", 3, ""},
      {"a| b", "|", 2, " b"},
      {"x|y", "|", 1, "x"},
      {"x|y", "|", 2, "y"},
      {"x|y", "|", 3, ""},
      {"x|y", "|", 0, ""},
      {"", "|", 1, ""},
      {"abc", "", 1, "abc"},
      {"abc", "", 2, ""},
      {"a||b||c", "||", 3, "c"},
      // A separator byte that is the trail byte of a character is no separator.
      {"a" + kTrailPipe + "|b", "|", 1, "a" + kTrailPipe},
      {"a" + kTrailPipe + "|b", "|", 2, "b"},
      {kTrailPipe + "|" + kTrailPipe, "|", 2, kTrailPipe},
      {kTrailPipe, "|", 2, ""},
      {kShift + "|" + kShift, "|", 2, kShift},
  };
  // Pieces are numbered from 1; number 0 and numbers past the last piece give "". A separator at
  // the end opens an empty last piece, and an empty separator matches nowhere, so the whole text
  // is piece 1.
  for (const auto& c : kCases)
    EXPECT_EQ(GetPiece(c.text, c.separator, c.n), c.piece) << c.text << " #" << c.n;

  struct Count {
    std::string text, separator;
    int pieces;
  } const kCounts[] = {
      {"a|b|c", "|", 3}, {"x||y", "|", 3},  {"", "|", 0},          {"x", "", 1},
      {"a", "|", 1},     {"a|", "|", 2},    {"aaa", "aa", 3},      {"a" + kTrailPipe, "|", 1},
      {kTrailPipe + "|" + kTrailPipe + "|", "|", 3},
  };
  // An empty text has no pieces; otherwise the count is one more than the separators found.
  // Overlapping hits count too: "aaa" holds "aa" at offsets 0 and 1, which gives 3.
  for (const auto& c : kCounts) EXPECT_EQ(CountPieces(c.text, c.separator), c.pieces) << c.text;
}

TEST_F(StrUtilsTest, CutFirstPieceAndSplitTrimmed) {
  std::string text = "a;b;c";
  // The text is changed in place: the piece is returned, and the piece and its separator are
  // removed. Without a separator the whole text is returned and the variable becomes empty.
  EXPECT_EQ(CutFirstPiece(text, ";"), "a");
  EXPECT_EQ(text, "b;c");
  text = kTrailPipe + "|x";
  EXPECT_EQ(CutFirstPiece(text, "|"), kTrailPipe);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(CutFirstPiece(text, "|"), "x");
  EXPECT_EQ(text, "");
  text = "abc";
  EXPECT_EQ(CutFirstPiece(text, ""), "abc");
  EXPECT_EQ(text, "");

  struct Case {
    std::string text, separator;
    std::vector<std::string> pieces;
  } const kCases[] = {
      {"a; b;;c", ";", {"a", "b", "", "c"}},
      {"a;", ";", {"a"}},
      {";a", ";", {"", "a"}},
      {"", ";", {}},
      {" a ; \t", ";", {"a", ""}},
      {"a, b", "", {"a, b"}},
      {kTrailPipe + " | b", "|", {kTrailPipe, "b"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> list;
    // Trimming comes after the cut. In " a ; \t" the rest after ";" is not empty before trimming,
    // so it gives an empty second piece, while "a;" has no rest and gives one piece.
    SplitTrimmed(c.text, c.separator, list);
    EXPECT_EQ(list, c.pieces) << c.text;
  }
  std::vector<std::string> list = {"kept"};
  SplitTrimmed("x", ";", list);
  // Pieces are appended, so a caller who reuses a list has to empty it first.
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "x"}));
}

TEST_F(StrUtilsTest, ReplaceAllRestartsAfterEveryReplacement) {
  struct Case {
    std::string text, old_text, new_text;
    bool trim;
    std::string expected;
  } const kCases[] = {
      {"a    b ", "  ", " ", true, "a b"},
      {"a     b", "  ", " ", false, "a b"},
      {"x ABC y", "ABC", "abc", false, "x ABC y"},
      {"  ABC ", "ABC", "abc", true, "ABC"},
      {"aaa", "", "x", false, "aaa"},
      {";a;;b;", ";", "\r\n", true, "a\r\n\r\nb"},
      {"a\r\nb\r\n", "\r\n", ";", true, "a;b;"},
      // A replacement that forms a new occurrence with the text before it.
      {"abab", "ab", "a", false, "aa"},
      {"aaab", "ab", "b", false, "b"},
      {"bba", "ba", "ab", false, "abb"},
      // Never from a trail byte.
      {kTrailPipe + "||", "|", "/", false, kTrailPipe + "//"},
      {"xyz", "a", "aa", false, "xyz"},
  };
  // Trimming follows the replacement: with line breaks turned into ";", the text keeps its last
  // ";" and becomes "a;b;". Old and new texts that differ only in letter case replace nothing,
  // though trimming still happens. In "aaab", replacing "ab" by "b" goes on through "aab" and "ab"
  // to "b".
  for (const auto& c : kCases)
    EXPECT_EQ(ReplaceAll(c.text, c.old_text, c.new_text, c.trim), c.expected) << c.text;

  // Replacing by a text that holds the old one would never end.
  EXPECT_THROW(ReplaceAll("xax", "a", "aa", false), Exception);
  // The refusal needs an occurrence to replace: "xyz" with "a" and "aa" in the table above comes
  // back unchanged.
  EXPECT_THROW(ReplaceAll("x  x", "  ", "   ", false), Exception);
}

// The rule itself, written the slow way: replace the first occurrence found
// from the start until none is left.
std::string ReplaceByRestarting(std::string text, const std::string& old_text,
                                const std::string& new_text) {
  // The bound turns a pair that never settles into a failed test instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    // The search starts from the front each time, because a replacement can form a new hit with
    // earlier text or change which bytes pair up as a character.
    size_t hit = codepage::Find(text, old_text);
    if (hit == std::string::npos) return text;
    text.replace(hit, old_text.size(), new_text);
  }
  ADD_FAILURE() << "no end";
  return text;
}

TEST_F(StrUtilsTest, ReplaceAllMatchesTheRestartRuleOnRandomText) {
  // No new text is longer than its old one or contains it, so every pair comes to an end and
  // ReplaceAll has no cause to throw.
  const std::pair<std::string, std::string> kPairs[] = {
      {"  ", " "}, {"ab", "b"},  {"ab", "ba"}, {"aa", "a"},       {"|", "a"},
      {"a|", "|"}, {"b|", ""},   {"\x81", "x"}, {"\x81|", "|a"},  {"aba", "b"},
  };
  // 0x81 and 0xB0 are GBK lead bytes, and "a", "b" and "|" can each be a trail byte, so the random
  // texts are full of whole, cut and shifted characters.
  const char kAlphabet[] = {'a', 'b', ' ', '|', '\x81', '\xB0'};
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced. Ten pairs
  // with 300 rounds give 3000 texts of 0 to 23 bytes.
  std::mt19937 rng(20040301);
  for (const auto& [old_text, new_text] : kPairs) {
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const int len = static_cast<int>(rng() % 24);
      for (int i = 0; i < len; ++i) text += kAlphabet[rng() % sizeof(kAlphabet)];
      ASSERT_EQ(ReplaceAll(text, old_text, new_text, false),
                ReplaceByRestarting(text, old_text, new_text))
          << "text \"" << text << "\" old \"" << old_text << "\" new \"" << new_text << "\"";
    }
  }
}

TEST_F(StrUtilsTest, ReplaceAllIsLinearOnLongRuns) {
  // A million blanks collapse at once; restarting each search from the front
  // would take about 10^12 steps.
  const std::string text = "a" + std::string(1 << 20, ' ') + "b";
  EXPECT_EQ(ReplaceAll(text, "  ", " ", false), "a b");
}

TEST_F(StrUtilsTest, ItemValues) {
  struct Get {
    std::string text, name, value;
  } const kGets[] = {
      {"Provider=SQLOLEDB;Password=x;User ID=sa", "password", "x"},
      {"Provider=SQLOLEDB;Password=x", "User ID", ""},
      {"A=1=2", "A", "1=2"},
      {"A=1; Password=x", "Password", ""},  // a blank makes another name
      {"A=1;a=2", "a", "1"},
      {" A=1 ;B=2", "A", "1 "},
      {"", "A", ""},
  };
  // Names match in any letter case, the first match wins, and the value is everything after the
  // first "=", so "A=1=2" gives "1=2". A blank before ";" stays part of the value.
  for (const auto& c : kGets) EXPECT_EQ(GetItemValue(c.text, c.name), c.value) << c.text;

  struct Set {
    std::string value, text, name, result;
  } const kSets[] = {
      {"x", "A=1;B=2", "b", "A=1;b=x;"},
      {"", "A=1;B=2", "A", "B=2;"},
      {"3", "A=1", "C", "A=1;C=3;"},
      {"2", "A=1;;B=1", "B", "A=1;;B=2;"},
      {"", "A=1", "Z", "A=1;"},
      {"1", "", "A", "A=1;"},
      {"", "A=1", "A", ""},
  };
  // The value comes first in the argument list. An existing item keeps its place but takes the
  // name as passed, an unknown one is appended, and an empty value removes the item. The result
  // ends in ";" even when nothing was changed.
  for (const auto& c : kSets)
    EXPECT_EQ(SetItemValue(c.value, c.text, c.name), c.result) << c.text << " " << c.name;
}

TEST_F(StrUtilsTest, CaseFoldingAndTrimmingLeaveDoubleByteCharactersAlone) {
  // 0xB0 0x41 and 0xB0 0x61 are two different characters whose trail bytes
  // are "A" and "a".
  EXPECT_TRUE(SameText("Abc", "aBC"));
  EXPECT_FALSE(SameText("ab", "abc"));
  EXPECT_FALSE(SameText("\xB0\x41", "\xB0\x61"));
  EXPECT_TRUE(SameText("X\xB0\x41", "x\xB0\x41"));
  // A lead byte and its trail byte are passed over together: the 0x41 after 0xB0 stays, while the
  // "Z" behind it is folded.
  EXPECT_EQ(LowerCase("AB\xB0\x41Z"), "ab\xB0\x41z");
  EXPECT_EQ(UpperCase("ab\xB0\x61z"), "AB\xB0\x61Z");
  // Control characters such as 0x01 count as blanks at both ends; the blank between the letters
  // stays.
  EXPECT_EQ(Trim("\t\r\n a b \x01"), "a b");
  EXPECT_EQ(Trim(" " + kShift + " "), kShift);
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_EQ(Trim("\x1F\x20"), "");
}

TEST_F(StrUtilsTest, ModulePathIsKeptWhole) {
  test::TestEnv env;
  EXPECT_EQ(ModuleFileName(), env.Root() + "Modi/Shift.so");
  EXPECT_EQ(ModuleFolder(), env.Root() + "Modi/");
  // With a folder name of 300 characters, a fixed buffer of the classic 260-character Windows path
  // length would cut this path.
  const std::string deep = "/" + std::string(300, 'd') + "/Modi/Shift.so";
  env.SetModuleFileName(deep);
  EXPECT_EQ(ModuleFileName(), deep);
  EXPECT_EQ(ModuleFolder(), "/" + std::string(300, 'd') + "/Modi/");
}

}  // namespace
}  // namespace shift
