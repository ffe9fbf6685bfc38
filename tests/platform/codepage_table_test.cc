// UTF-8 to the system code page: the table of the double-byte code pages
// against iconv itself, character by character over the whole Basic
// Multilingual Plane and on hostile byte strings.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace shift {
namespace {

// iconv over the whole text; a unit it refuses becomes "?" and the
// conversion goes on after it (the invalid sequence's lead byte and the
// continuation bytes that follow it, at most as many as the lead announces).
std::string ByIconv(const std::string& code_page, const std::string& utf8) {
  iconv_t cd = iconv_open(code_page.c_str(), "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out;
  char* in = const_cast<char*>(utf8.data());
  size_t left = utf8.size();
  while (left > 0) {
    char buffer[256];
    char* o = buffer;
    size_t room = sizeof buffer;
    const size_t rc = iconv(cd, &in, &left, &o, &room);
    out.append(buffer, sizeof buffer - room);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    const unsigned char c = static_cast<unsigned char>(*in);
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t k = 1;
    while (k < n && k < left && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80) ++k;
    in += k;
    left -= k;
    out += '?';
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

class FromUtf8TableTest : public ::testing::TestWithParam<const char*> {
 protected:
  FromUtf8TableTest() : saved_(codepage::SystemCodePage()) { codepage::SetSystemCodePage(GetParam()); }
  ~FromUtf8TableTest() override { codepage::SetSystemCodePage(saved_); }
  std::string saved_;
};

TEST_P(FromUtf8TableTest, EveryCharacterAsIconvConvertsIt) {
  // One text per character, and all of them in one text between ASCII
  // bytes: the table must give iconv's bytes for each, in any company.
  std::string all, all_expected;
  size_t differences = 0;
  for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string text = Utf8(cp);
    const std::string expected = ByIconv(GetParam(), text);
    if (codepage::FromUtf8(text) != expected && ++differences <= 5) ADD_FAILURE() << "U+" << std::hex << cp;
    all += text;
    all += 'a';
  }
  EXPECT_EQ(differences, 0u);
  EXPECT_EQ(codepage::FromUtf8(all), ByIconv(GetParam(), all));
}

TEST_P(FromUtf8TableTest, HostileBytesAsIconvConvertsThem) {
  const std::vector<std::string> cases = {
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF x",
      "\xF0\x9D\x84\x9E", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80", "\xFF\xFE", "\x80\x80\x80",
      "\xE4\xB8", "\xE4", "\xE4\xB8\xAD\xE4", "a\xC3", "\xEF\xBF\xBF\xEF\xBF\xBE", "\xE2\x82\xAC\xC2\xB7",
      std::string("\xE4\xB8\xAD\0\xE6\x96\x87", 7)};
  for (const std::string& text : cases) EXPECT_EQ(codepage::FromUtf8(text), ByIconv(GetParam(), text)) << text;
  // Random mixtures of valid characters, stray bytes and cut sequences.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "\xE4\xB8\xAD", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xE4\xB8",
                                           "\xED\xA0\x80", "\xC0", "\xEF\xBC\x8C", "|", "\xE2\x84\xA2"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    ASSERT_EQ(codepage::FromUtf8(text), ByIconv(GetParam(), text)) << text;
    std::string appended = "kept";
    codepage::AppendFromUtf8(appended, text);
    ASSERT_EQ(appended, "kept" + ByIconv(GetParam(), text));
  }
}

// A view of the text in the code page: the bytes of the conversion, and a
// verdict of stability that IsStableText confirms whenever it is given.
TEST_P(FromUtf8TableTest, ViewsGiveTheConversionAndAVerdictThatHolds) {
  std::vector<std::string> texts = {"", "plain ascii, longer than a word", "\xE4\xB8\xAD\xE6\x96\x87"};
  for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    texts.push_back(Utf8(cp));
    if (cp % 7 == 0) texts.push_back("nine byte" + Utf8(cp) + "|" + Utf8(cp ^ 0x55));
  }
  std::mt19937 random(11);
  const std::vector<std::string> pieces = {"a", "\xE4\xB8\xAD", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xE4\xB8",
                                           "\xC2\x80", "\xEF\xBF\xBE", "\xE2\x82\xAC", "12345678"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 10);
    for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  size_t stable_count = 0;
  std::string scratch;
  for (const std::string& text : texts) {
    bool stable = false;
    const std::string view(codepage::ViewFromUtf8(text, scratch, &stable));
    ASSERT_EQ(view, ByIconv(GetParam(), text)) << text;
    if (stable) {
      ASSERT_TRUE(codepage::IsStableText(view)) << text;
      ++stable_count;
    }
  }
  bool stable = false;
  codepage::ViewFromUtf8("\xE4\xB8\xAD\xE6\x96\x87", scratch, &stable);
  EXPECT_TRUE(stable) << "common characters are known to be stable";
  EXPECT_GT(stable_count, texts.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(CodePages, FromUtf8TableTest, ::testing::Values("GBK", "GB18030", "CP936"));

}  // namespace
}  // namespace shift
