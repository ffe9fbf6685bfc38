// The compiled picture and the shortest-digits way of FloatToStr are held
// to the bytes of the plain ways they stand in for: FormatDateTime reading
// the picture for every value, the ISO text read into a TDateTime first,
// and the 15-digit rounding of printf.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/FastPath.h"
#include "platform/drivers/Sql.h"

namespace shift {
namespace {

// Every picture of the logs, the time stamps, the requests of the demo and
// the benchmark, and pictures at the edges of the notation.
const char* const kPictures[] = {
    // Fixed pictures and request pictures.
    "YYYYMMDDHHNNSSZZZ", "[HH:NN:SS.ZZZ]", "YYYY/MM/DD hh:nn:ss:zzz", "YYYYMMDD", "yyyy-mm-dd hh:nn:ss",
    "yyyy-mm-dd hh:nn", "yyyy-mm-dd", "yyyy/mm/dd hh:nn:ss", "yyyy", "yy/mm/dd hh:nn", "dd/mm/yyyy",
    "yyyy\"&stdd;\"mm", "{yyy-mBe=\"EPWEEN&stdd;-dd hh:nn", "\"yyyy%s%n'yyyyyyyy",
    // The locale's forms, alone, twice and inside other text.
    "c", "", "c c c", "[c]", "cc", "ddddd", "c'x'", "c hh",
    // Every specifier and run length, letter case mixed.
    "y yy yyy yyyy yyyyy", "m mm mmm mmmm mmmmm", "d dd ddd dddd", "h hh hhh n nn nnn s ss sss",
    "z zz zzz zzzz", "yYyY-Mm-dD hH:Nn:sS", "hh:mm", "h:m", "hh mm", "mm hh", "hh:nn:ss mm", "hTm",
    // The 12-hour clock.
    "h:nn am/pm", "hh:nn AM/PM", "h a/p", "hh ampm", "h 'am/pm'", "h Am/pM A/P", "a", "am/p", "ampmampm",
    "h:nn:ss.zzz ampm dddd",
    // Quotes, separators, bytes that are copied.
    "'yyyy' yyyy", "\"hh:\"hh", "'unterminated yy", "\"", "''", "yyyy-mm-dd T hh#", "//::", "%$@!\t<>&",
    // GBK double-byte characters, two with letters as trail bytes.
    "yyyy\xC4\xEAm\xD4\xC2" "d\xC8\xD5 \xB0\x64\xB0\x41", "\xB0m\xB0y hh",
};

// Locales: the defaults, the benchmark's, and ones whose short date and
// long time use names, the 12-hour clock, quotes and "c" itself.
std::vector<TFormatSettings> Locales() {
  std::vector<TFormatSettings> locales(5);
  locales[1].DateSeparator = "-";
  locales[1].ShortDateFormat = "yyyy-mm-dd";
  locales[1].LongTimeFormat = "hh:nn:ss";
  locales[2].DateSeparator = ".";
  locales[2].TimeSeparator = "h";
  locales[2].ShortDateFormat = "ddd dd/mmm/yy";
  locales[2].LongTimeFormat = "h:nn:ss.zzz ampm 'c'";
  locales[2].TimeAMString = "vorm.";
  locales[2].TimePMString = "nachm.";
  locales[2].LongMonthNames[2] = "M\xE4rz";
  locales[3].ShortDateFormat = "";
  locales[3].LongTimeFormat = "";
  locales[4].ShortDateFormat = "c|yyyy";
  locales[4].LongTimeFormat = "hh c";
  return locales;
}

// Edge values: the zero date, days before it, leap days, the first and the
// last day of years 1 and 9999, midnight and the last millisecond of a
// day, values that round into the next day, and values outside any year.
std::vector<TDateTime> Values() {
  std::vector<TDateTime> values = {0,
                                   -1.25,
                                   -0.5,
                                   EncodeDateTime(2004, 3, 1, 8, 5, 9, 123),
                                   EncodeDateTime(2004, 3, 1, 20, 5, 9, 5),
                                   EncodeDateTime(2004, 3, 1),
                                   EncodeDateTime(2004, 2, 29, 12, 0, 0, 0),
                                   EncodeDateTime(2000, 2, 29, 23, 59, 59, 999),
                                   EncodeDateTime(1900, 2, 28, 0, 0, 0, 1),
                                   EncodeDateTime(1, 1, 1),
                                   EncodeDateTime(1, 1, 1, 0, 0, 0, 1),
                                   EncodeDateTime(1, 12, 31, 11, 59, 59, 999),
                                   EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
                                   EncodeDateTime(9999, 1, 1, 12, 0, 0, 0),
                                   EncodeDateTime(2004, 2, 29) + 0.9999999999,
                                   -693594.5,
                                   -800000.3,
                                   1e10,
                                   -1e10,
                                   1e300,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()};
  for (int hour = 0; hour < 24; ++hour) values.push_back(EncodeDateTime(2003, 7, 4, hour, 30));
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 3000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    values.push_back(static_cast<double>(static_cast<int64_t>(state >> 11) % 3600000000) / 1000.0 - 700000.0);
  }
  return values;
}

class DatePictureTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
};

TEST_F(DatePictureTest, WritesTheBytesOfFormatDateTime) {
  const std::vector<TDateTime> values = Values();
  for (const char* code_page : {"GBK", "UTF-8"}) {
    codepage::SetSystemCodePage(code_page);
    for (const TFormatSettings& locale : Locales()) {
      for (const char* text : kPictures) {
        const TDatePicture picture(text, locale);
        std::string out = "prefix";
        for (TDateTime v : values) {
          out.resize(6);
          picture.Append(out, v);
          ASSERT_EQ(out, "prefix" + FormatDateTime(text, v, locale))
              << "picture '" << text << "' value " << v << " locale " << locale.ShortDateFormat << " / "
              << locale.LongTimeFormat << " code page " << code_page;
        }
      }
    }
  }
  // Pictures far longer than any value of a field.
  const std::string long_picture = "\"yyyy%s%n'" + std::string(80000, 'y') + std::string(300, 'c') + " ddd";
  EXPECT_EQ(TDatePicture(long_picture).Format(values[3]), FormatDateTime(long_picture, values[3]));
}

// The way a writer takes with a text from the database: cut by position
// where the picture allows it, otherwise read into a TDateTime.
bool FieldsWay(const TDatePicture& picture, std::string_view text, std::string* out) {
  if (picture.AppendIso(*out, text)) return true;
  TDateTime value;
  if (!db::ParseIsoDateTime(text, &value)) return false;
  picture.Append(*out, value);
  return true;
}

bool PlainWay(std::string_view picture, const TFormatSettings& locale, std::string_view text, std::string* out) {
  TDateTime value;
  if (!db::ParseIsoDateTime(text, &value)) return false;
  *out += FormatDateTime(picture, value, locale);
  return true;
}

TEST_F(DatePictureTest, IsoTextCutByPositionGivesTheBytesOfTheParsedValue) {
  std::vector<std::string> texts = {
      // Well-formed: every length, both separators, the edges of the calendar and the clock.
      "2004-03-01", "2004-03-01 08:05", "2004-03-01 08:05:09", "2004-03-01 08:05:09.1", "2004-03-01 08:05:09.12",
      "2004-03-01 08:05:09.123", "2004-03-01T20:05:09,5", "2004-02-29 00:00:00", "2000-02-29 23:59:59.999",
      "1900-02-28 12:00", "0001-01-01", "0001-01-01 00:00:00.001", "9999-12-31 23:59:59.999", "1899-12-30",
      "1899-12-29 06:00:00", "2004-03-01 00:00:00.000", "2004-03-01 12:00:00.000", "2004-03-01 00:00:00.0",
      // Read by the parser but not cut: they take the TDateTime.
      "0000-01-01", "0000-03-01 12:00", " 2004-03-01", "2004-03-01 ", "2004-03-01  08:05", "2004-03-01 08:05:09Z",
      "2004-03-01 08:05:09.1234", "2004-03-01 08:05:09.9996", "08:05:09", "08:05", "23:59:59.999",
      // Malformed: neither way reads them.
      "", "2004", "2004-3-01", "2004-03-1", "2004/03/01", "20040301", "2004-02-30", "2003-02-29", "1900-02-29",
      "2004-13-01", "2004-00-10", "2004-04-31", "2004-01-00", "2004-01-01 24:00", "2004-01-01 23:60",
      "2004-01-01 23:59:60", "2004-01-01 12:00:00.", "2004-01-01X12:00", "2004-01-01 12:00:0a", "2004-01-01 1:00",
      "2004-01-01 12", "2004-01-01 12:00:", "-004-01-01", "2004-01-01 12:00:00.-1", "2004-01-01 12:00:00.1a",
      "\xA3\xB2\xA3\xB0\xA3\xB0\xA3\xB4-01-01", std::string("2004-01-01\0", 11), "2004-01-01 \t2:00"};
  // Every fraction of one to three digits.
  for (int digits = 1; digits <= 3; ++digits)
    for (int f = 0; f < (digits == 1 ? 10 : digits == 2 ? 100 : 1000); ++f) {
      char text[40];
      std::snprintf(text, sizeof text, "2037-12-31 23:59:59.%0*d", digits, f);
      texts.push_back(text);
    }
  const std::vector<TFormatSettings> locales = Locales();
  // Every picture and two locales on the texts above.
  for (const TFormatSettings& locale : {locales[0], locales[2]})
    for (const char* text : kPictures) {
      const TDatePicture picture(text, locale);
      for (const std::string& iso : texts) {
        std::string fast = "x", plain = "x";
        const bool read = PlainWay(text, locale, iso, &plain);
        if (!picture.AppendIso(fast, iso)) {
          ASSERT_EQ(fast, "x") << "appended to a text it gave up on: '" << iso << "'";
          ASSERT_EQ(FieldsWay(picture, iso, &fast), read) << iso;
        } else {
          ASSERT_TRUE(read) << "cut a text the parser refuses: '" << iso << "'";
        }
        ASSERT_EQ(fast, plain) << "picture '" << text << "' text '" << iso << "'";
      }
    }

  // Every day of every year, before and after the zero date, at a time of
  // day and in a form that changes from day to day, through pictures that
  // take every field.
  size_t cut = 0, days = 0;
  uint64_t state = 42;
  const char* const kIsoPictures[] = {"yyyy-mm-dd hh:nn:ss", "c", "ddd dddd d/m/yy h am/pm mmm mmmm zzz z"};
  std::vector<TDatePicture> pictures;
  for (const char* text : kIsoPictures) pictures.emplace_back(text, locales[2]);
  for (int year = 1; year <= 9999; ++year)
    for (int month = 1; month <= 12; ++month) {
      static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      for (int day = 1; day <= kDays[month - 1]; ++day) {
        if (day == 29 && month == 2 && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) continue;
        ++days;
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const unsigned r = static_cast<unsigned>(state >> 33);
        char text[40];
        const int ms = static_cast<int>(r / 6 % 1000);
        const int second_of_day = static_cast<int>(r / 6000 % 86400);
        const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day,
                                    second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, ms);
        static const int kLengths[] = {10, 16, 19, 21, 22, 23};
        const std::string_view iso(text, static_cast<size_t>(std::min(n, kLengths[r % 6])));
        for (size_t p = 0; p < pictures.size(); ++p) {
          std::string fast, plain;
          if (pictures[p].AppendIso(fast, iso)) ++cut;
          else ASSERT_TRUE(FieldsWay(pictures[p], iso, &fast)) << iso;
          ASSERT_TRUE(PlainWay(kIsoPictures[p], locales[2], iso, &plain)) << iso;
          ASSERT_EQ(fast, plain) << "picture '" << kIsoPictures[p] << "' text '" << iso << "'";
        }
      }
    }
  EXPECT_EQ(days, 3652059u);
  // The day-by-day texts are all cut (unless the plain paths are built).
  if (SHIFT_FAST(IsoDateFields)) {
    EXPECT_EQ(cut, days * pictures.size());
  }
}

TEST(FloatToStrTest, ShortestDigitsGiveThePlainBytes) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* expected;
  } const kCases[] = {
      {1e15, "1E15"},
      {1e15 - 1, "999999999999999"},
      {999999999999999.9, "1E15"},
      {123456789012345.6, "123456789012346"},
      {12345678901234.56, "12345678901234.6"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e-5, "0.00001"},
      {9.99999999999999e-6, "9.99999999999999E-6"},
      {9.999999999999999e-6, "0.00001"},
      {1e-6, "1E-6"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {-0.0, "0"},
      {0.0, "0"},
      {5e-324, "4.94065645841247E-324"},
      {2.2250738585072009e-308, "2.2250738585072E-308"},
      {DBL_MIN, "2.2250738585072E-308"},
      {DBL_MAX, "1.79769313486232E308"},
      {1e100, "1E100"},
      {-1.5e-100, "-1.5E-100"},
      {0.5, "0.5"},
      {2.675, "2.675"},
      {-123.45, "-123.45"},
      {100, "100"},
      {1e14, "100000000000000"},
      {9007199254740993.0, "9.00719925474099E15"},
      {kNaN, "NAN"},
      {kInf, "INF"},
      {-kInf, "-INF"},
  };
  TFormatSettings point, comma;
  comma.DecimalSeparator = ',';
  for (const Case& c : kCases) {
    EXPECT_EQ(FloatToStr(c.value, point), c.expected) << c.expected;
    EXPECT_EQ(FloatToStr(c.value, point), plain::FloatToStr(c.value, point)) << c.expected;
    EXPECT_EQ(FloatToStr(c.value, comma), plain::FloatToStr(c.value, comma)) << c.expected;
    std::string out = "a|";
    AppendFloatToStr(out, c.value, point);
    EXPECT_EQ(out, std::string("a|") + c.expected);
  }

  // Each power of ten and its binary neighbours, where the shortest digits
  // change length and the general format changes layout.
  std::vector<double> values;
  for (int e = -330; e <= 308; ++e) {
    const double v = std::pow(10.0, e);
    values.push_back(v);
    double up = v, down = v;
    for (int k = 0; k < 4; ++k) {
      up = std::nextafter(up, kInf);
      down = std::nextafter(down, 0.0);
      values.push_back(up);
      values.push_back(down);
    }
    for (double m : {1.5, 9.5, 9.99999999999999, 9.999999999999999, 1.00000000000001, 1.23456789012345})
      values.push_back(m * v);
  }
  // Every hundredth up to 2,000 and its binary neighbours, and hundredths
  // at the edge of 1E11 (where the written digits reach 13).
  for (int64_t k = 1; k <= 200000; ++k) {
    const double v = static_cast<double>(k) / 100;
    values.push_back(v);
    values.push_back(std::nextafter(v, kInf));
    values.push_back(std::nextafter(v, 0.0));
  }
  for (int64_t k = 999999999000; k <= 1000000001000; k += 7) {
    const double v = static_cast<double>(k) / 100;
    values.push_back(v);
    values.push_back(std::nextafter(v, kInf));
  }
  // Decimal fractions of two to six places, as money and quantities hold them.
  for (int64_t k = 1; k < 200000; k += 13) {
    values.push_back(static_cast<double>(k) / 100);
    values.push_back(static_cast<double>(k) / 1e6);
    values.push_back(static_cast<double>(k) * 1e9 + 0.25);
  }
  for (double v : values)
    for (double s : {v, -v}) {
      ASSERT_EQ(FloatToStr(s, point), plain::FloatToStr(s, point)) << s;
      ASSERT_EQ(FloatToStr(s, comma), plain::FloatToStr(s, comma)) << s;
    }
}

}  // namespace
}  // namespace shift
