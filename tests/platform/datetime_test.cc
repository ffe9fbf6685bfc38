/*
 * Checks the conversions between date-times, numbers and text: writing a date-time by a picture,
 * encoding and decoding calendar fields, and reading dates, floats and integers back. A date-time
 * here is a double that counts days from 30 December 1899, with the time of day as the fraction.
 * Most tests run a table of inputs against literal results, while two compare the library with a
 * reference built on printf over many generated values. The locale comes in as a TFormatSettings
 * argument, but the system code page is shared state that the fixture sets around each test.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

using test::kMarch1st2004;

// 1 March 2004 was a Monday.
const TDateTime kEvening = EncodeDateTime(2004, 3, 1, 20, 5, 9, 5);
// Its time of day is exactly zero, which the cases for "c" and for "12 am" rely on.
const TDateTime kMidnight = EncodeDateTime(2004, 3, 1);

// The code page outlives a single test and one test switches it to UTF-8, so GBK is set both
// before and after each. Tests that need another locale fill a TFormatSettings of their own and
// leave defaults_ as constructed.
class DateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
  void TearDown() override { codepage::SetSystemCodePage("GBK"); }
  TFormatSettings defaults_;
};

struct PictureCase {
  const char* picture;
  TDateTime value;
  const char* expected;
};

TEST_F(DateTimeTest, PictureNotation) {
  const PictureCase kCases[] = {
      // The fixed pictures of the logs and time stamps.
      {"YYYYMMDDHHNNSSZZZ", kMarch1st2004, "20040301080509123"},
      {"[HH:NN:SS.ZZZ]", kMarch1st2004, "[08:05:09.123]"},
      {"YYYY/MM/DD hh:nn:ss:zzz", kMarch1st2004, "2004/03/01 08:05:09:123"},
      {"YYYYMMDD", kMarch1st2004, "20040301"},
      {"YYYYMM", kMarch1st2004, "200403"},
      {"YYYY", kMarch1st2004, "2004"},
      // Years, months, days, with and without leading zeros, and names.
      {"yy", kMarch1st2004, "04"},
      {"yyy", kMarch1st2004, "2004"},
      {"m/d/yy", kMarch1st2004, "3/1/04"},
      {"mmm mmmm", kMarch1st2004, "Mar March"},
      {"ddd dddd dd", kMarch1st2004, "Mon Monday 01"},
      {"yYyY-Mm-dD", kMarch1st2004, "2004-03-01"},
      // "m" directly after an hour specifier is the minute.
      {"hh:mm", kMarch1st2004, "08:05"},
      {"h:m", kMarch1st2004, "8:5"},
      {"hh mm", kMarch1st2004, "08 05"},
      {"mm hh", kMarch1st2004, "03 08"},
      {"hh:nn:ss mm", kMarch1st2004, "08:05:09 03"},
      // Twelve-hour clock only with an am/pm specifier.
      {"hh", kEvening, "20"},
      {"h:nn am/pm", kMarch1st2004, "8:05 am"},
      {"h:nn AM/PM", kEvening, "8:05 PM"},
      {"h a/p", kEvening, "8 p"},
      {"hh ampm", kMarch1st2004, "08 AM"},
      {"h am/pm", kMidnight, "12 am"},
      {"h 'am/pm'", kEvening, "20 am/pm"},
      // Milliseconds.
      {"z zzz", kEvening, "5 005"},
      {"s.zzz", kMarch1st2004, "9.123"},
      // Quoted text, other characters.
      {"'yyyy' yyyy", kMarch1st2004, "yyyy 2004"},
      {"\"hh:\"hh", kMarch1st2004, "hh:08"},
      {"'unterminated yy", kMarch1st2004, "unterminated yy"},
      {"yyyy-mm-dd T hh#", kMarch1st2004, "2004-03-01 T 08#"},
      // The locale's short date and long time; the time is left out at midnight.
      {"c", kMarch1st2004, "2004/3/1 8:05:09"},
      {"", kMarch1st2004, "2004/3/1 8:05:09"},
      {"c", kMidnight, "2004/3/1"},
      {"[c]", kEvening, "[2004/3/1 20:05:09]"},
  };
  // The picture is part of the failure text, because the failing line number is the same for all
  // cases.
  for (const auto& c : kCases)
    EXPECT_EQ(FormatDateTime(c.picture, c.value, defaults_), c.expected) << "picture " << c.picture;
}

TEST_F(DateTimeTest, SeparatorsAndNamesComeFromTheLocale) {
  TFormatSettings s;
  s.DateSeparator = "-";
  s.TimeSeparator = ".";
  // The "/" in this format stands for DateSeparator, not for itself, so "c" below gives 01-03-2004
  // with "-". The ":" of LongTimeFormat becomes "." in the same way.
  s.ShortDateFormat = "dd/mm/yyyy";
  s.LongTimeFormat = "hh:nn";
  // The month names are indexed from zero, so entry 2 is March.
  s.ShortMonthNames[2] = "MRZ";
  EXPECT_EQ(FormatDateTime("YYYY/MM/DD hh:nn:ss:zzz", kMarch1st2004, s), "2004-03-01 08.05.09.123");
  EXPECT_EQ(FormatDateTime("c", kMarch1st2004, s), "01-03-2004 08.05");
  EXPECT_EQ(FormatDateTime("d mmm", kMarch1st2004, s), "1 MRZ");
}

TEST_F(DateTimeTest, DoubleByteCharactersAreCopiedWhole) {
  // GBK "年" "月" "日", and 0xB0 0x64 / 0xB0 0x41, whose trail bytes are the
  // letters "d" and "A".
  const std::string picture = "yyyy\xC4\xEAm\xD4\xC2" "d\xC8\xD5 \xB0\x64\xB0\x41";
  EXPECT_EQ(FormatDateTime(picture, kMarch1st2004, defaults_),
            "2004\xC4\xEA" "3\xD4\xC2" "1\xC8\xD5 \xB0\x64\xB0\x41");
  // The code page decides where characters end. In UTF-8 the first Chinese character is E5 B9 B4.
  // Read as GBK, its last byte would pair with the following "m" as B4 6D, and the month would not
  // be written.
  codepage::SetSystemCodePage("UTF-8");
  EXPECT_EQ(FormatDateTime("yyyy年m月", kMarch1st2004, defaults_), "2004年3月");
}

TEST_F(DateTimeTest, EncodeDecodeKeepsEveryMillisecond) {
  TDateTimeParts p = DecodeDateTime(kMarch1st2004);
  EXPECT_EQ(p.Year, 2004);
  EXPECT_EQ(p.Month, 3);
  EXPECT_EQ(p.Day, 1);
  EXPECT_EQ(p.Hour, 8);
  EXPECT_EQ(p.Minute, 5);
  EXPECT_EQ(p.Second, 9);
  EXPECT_EQ(p.Millisecond, 123);
  // Days of the week count from Sunday as 1, so Monday is 2 and the Friday further down is 6.
  EXPECT_EQ(p.DayOfWeek, 2);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2004, 3, 1, 8, 5, 9, 123), kMarch1st2004);

  // Every millisecond of a late second survives the round trip (no .122 for .123).
  for (int ms = 0; ms < 1000; ++ms) {
    // A millisecond is about 1.16e-8 of a day and seldom exact in binary. Decoding has to round to
    // the nearest one, since cutting off would sometimes give the millisecond before. Second and
    // day are checked too, because an error at 23:59:59 could carry into them.
    TDateTimeParts q = DecodeDateTime(EncodeDateTime(2037, 12, 31, 23, 59, 59, ms));
    ASSERT_EQ(q.Millisecond, ms);
    ASSERT_EQ(q.Second, 59);
    ASSERT_EQ(q.Day, 31);
  }
  // Just below the next day rounds into it.
  TDateTimeParts r = DecodeDateTime(EncodeDateTime(2004, 2, 29) + 0.9999999999);
  // The value lies 1e-10 of a day, about 0.009 ms, before midnight. That rounds to a full day, and
  // the carry has to pass the leap day 29 February into 1 March.
  EXPECT_EQ(r.Month, 3);
  EXPECT_EQ(r.Day, 1);
  EXPECT_EQ(r.Hour, 0);
}

TEST_F(DateTimeTest, CalendarEdges) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  // 1 January 1900 is day 2 and 1 February is day 33. Adding 28 days gives 61, so 1900 has no 29
  // February.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 3, 1), 61.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2004, 3, 1), 38047.0);
  // Before the zero date the time of day still counts forwards.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
  // The whole part -1 is 29 December 1899, and the fraction .25 counts without its sign as 6 hours
  // after that day's midnight. It does not mean 6 hours before it.
  TDateTimeParts p = DecodeDateTime(-1.25);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 6);
  EXPECT_EQ(p.DayOfWeek, 6);  // Friday
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(2000, 2, 29)).Day, 29);

  // Each row is year, month, day and hour. Only the last row fails through its hour: 24 is refused
  // and does not roll over to the next day.
  const int kInvalid[][4] = {{2003, 2, 29, 0}, {1900, 2, 29, 0}, {2004, 13, 1, 0},
                             {2004, 4, 31, 0}, {0, 1, 1, 0},     {2004, 3, 1, 24}};
  for (const auto& d : kInvalid)
    EXPECT_THROW(EncodeDateTime(d[0], d[1], d[2], d[3]), EConvertError) << d[0] << "-" << d[1];
}

TEST_F(DateTimeTest, StrToDateTimeReadsTheLocaleFormats) {
  // The case "3/1" names no year and takes the current one, so the expected 2004 depends on this
  // environment being alive during the test.
  test::TestEnv env;  // the current year is 2004
  struct Case {
    const char* text;
    TDateTime expected;
  } const kCases[] = {
      {"2004/3/1 8:05:09", EncodeDateTime(2004, 3, 1, 8, 5, 9)},
      {" 2004/03/01  08:05:09.123 ", kMarch1st2004},
      {"2004/3/1", kMidnight},
      {"04/3/1", kMidnight},
      {"60/3/1", EncodeDateTime(1960, 3, 1)},
      {"3/1", kMidnight},
      {"8:05:09", EncodeDateTime(1899, 12, 30, 8, 5, 9)},
      {"2004/3/1 8:05 PM", EncodeDateTime(2004, 3, 1, 20, 5)},
      {"2004/3/1 12:00 am", kMidnight},
  };
  // Two-digit years do not all fall in one century: "04" is read as 2004 and "60" as 1960.
  for (const auto& c : kCases)
    EXPECT_DOUBLE_EQ(StrToDateTime(c.text, defaults_), c.expected) << c.text;

  // "2004-3-1" fails only because the default separator is "/", and "13:00 pm" because an hour
  // with am or pm must fit the twelve-hour clock.
  for (const char* bad : {"", "abc", "2004/13/1", "2004/2/30", "2004/3/1 x", "2004/3/1 25:00",
                          "2004/3/1 13:00 pm", "2004-3-1"})
    EXPECT_THROW(StrToDateTime(bad, defaults_), EConvertError) << bad;

  TFormatSettings dmy;
  dmy.ShortDateFormat = "dd.mm.yyyy";
  dmy.DateSeparator = ".";
  // Day and month are taken in the order of ShortDateFormat, so "1.3.2004" is 1 March and not 3
  // January.
  EXPECT_DOUBLE_EQ(StrToDateTime("1.3.2004", dmy), kMidnight);
  // What FormatDateTime writes with "c" reads back.
  EXPECT_DOUBLE_EQ(StrToDateTime(FormatDateTime("c", kEvening, dmy), dmy),
                   EncodeDateTime(2004, 3, 1, 20, 5, 9));
}

TEST_F(DateTimeTest, FloatToStrGeneralFormat) {
  struct Case {
    double value;
    const char* expected;
  } const kCases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {123456.789, "123456.789"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {-1.25e100, "-1.25E100"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {1.5e-7, "1.5E-7"},
      {0.1 + 0.2, "0.3"},
  };
  // Values are rounded to 15 significant digits, which is why 0.1 + 0.2 gives "0.3". Fixed
  // notation covers decimal exponents from -5 to 14; 1e15 and 0.000001 are the first values on
  // either side that need an "E".
  for (const auto& c : kCases) EXPECT_EQ(FloatToStr(c.value, defaults_), c.expected) << c.expected;
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(FloatToStr(-1.5, comma), "-1,5");
  EXPECT_EQ(FloatToStr(2.5e-9, comma), "2,5E-9");
}

// The straightforward form of FloatToStr: printf's "%.14e" taken apart.
std::string PrintfFloatToStr(double value, char decimal_separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Negative zero compares equal to 0 as well, so it is written "0" without a sign.
  if (value == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%.14e", value);
  std::string s(buf);
  const size_t e_pos = s.find('e');
  // atoi stops at the end of the exponent and understands its sign and leading zeros, so "e-06"
  // gives -6.
  const int exponent = std::atoi(s.c_str() + e_pos + 1);
  const bool negative = s[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // The exponent is that of the value after rounding to 15 digits, so a value rounded up to 1E15
  // already takes this branch.
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) out += decimal_separator + digits.substr(1);
    // to_string adds no plus sign and no padding, giving "E20" and "E-6" where printf writes
    // "e+20" and "e-06".
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    // For 0.000012345 the exponent is -5 and the digits are "12345", so four zeros go between the
    // separator and the digits.
    out += "0" + std::string(1, decimal_separator) + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    // For 123456.789 the exponent 5 means six integer digits, which splits "123456789" after
    // "123456". For 100 the only digit is "1", and two zeros are appended.
    const size_t int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits)
      out += digits + std::string(int_digits - digits.size(), '0');
    else
      out += digits.substr(0, int_digits) + decimal_separator + digits.substr(int_digits);
  }
  return out;
}

TEST_F(DateTimeTest, FloatToStrEqualsThePrintfForm) {
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.5, 9.5,
                                0.1 + 0.2, 1e15 - 0.5, 1e15 - 1, 1e-5, 9.99999e-6, 1e-6};
  // Money-like values of a numeric(5,2) column, and their negatives.
  for (int cents = 1; cents < 100000; cents += 7) values.push_back(cents / 100.0);
  // Halfway cases at the 15th significant digit: the binary value decides
  // the rounding, and both forms must decide alike.
  for (int64_t k = 100000000000000; k < 100000000000000 + 20000; ++k)
    for (int e : {-20, -7, -3, 0, 3, 10})
      values.push_back((static_cast<double>(k) + 0.5) * std::pow(10.0, e - 14));
  for (double v : {0.125, 2.675, 1.0000000000000049, 9.999999999999995, 0.30000000000000004})
    values.push_back(v);
  // Bit patterns from all over the range.
  uint64_t state = 88172645463325252ULL;
  for (int i = 0; i < 200000; ++i) {
    // A xorshift step with a fixed nonzero start gives the same values in every run, so a failure
    // can be repeated.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    // memcpy takes the 64 bits as a double without converting the number, so very small and very
    // large exponents turn up as well.
    std::memcpy(&v, &state, sizeof v);
    // NaN and the infinities are left out, so this comparison covers finite values only.
    if (std::isfinite(v)) values.push_back(v);
  }
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  for (double v : values) {
    for (double signed_value : {v, -v}) {
      ASSERT_EQ(FloatToStr(signed_value, defaults_), PrintfFloatToStr(signed_value, '.')) << signed_value;
      ASSERT_EQ(FloatToStr(signed_value, comma), PrintfFloatToStr(signed_value, ',')) << signed_value;
    }
  }
}

// The numbers of a picture written with printf's "%0*d", the year sign
// included, across a wide range of dates (years before 1 among them).
TEST_F(DateTimeTest, PictureNumbersEqualThePrintfForm) {
  // Minutes are written with "n", and no "m" directly follows an hour specifier, so both "m" forms
  // stay months. The "|" is copied as it is and keeps neighbouring numbers apart.
  const char* picture = "yyyy|yy|m|mm|d|dd|h|hh|n|nn|s|ss|zzz|z";
  std::vector<TDateTime> values = {0, -1.25, 2958465.99999, -693593, -693594.5, -800000.3, 38047.3368};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 50000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 53 bits, so the signed value is never negative. The remainder divided by
    // 1000 lies between 0 and 3600000 days, and the result runs from -1000000 to just under
    // 2600000 in steps of a thousandth of a day.
    values.push_back(static_cast<double>(static_cast<int64_t>(state >> 11) % 3600000000) / 1000.0 - 1000000.0);
  }
  for (TDateTime v : values) {
    // The expected numbers come from DecodeDateTime itself, so this test checks only how fields
    // are written. Whether they are the right fields is left to the encode and decode tests.
    const TDateTimeParts p = DecodeDateTime(v);
    char expected[160];
    std::snprintf(expected, sizeof expected, "%04d|%02d|%d|%02d|%d|%02d|%d|%02d|%d|%02d|%d|%02d|%03d|%d", p.Year,
                  p.Year % 100, p.Month, p.Month, p.Day, p.Day, p.Hour, p.Hour, p.Minute, p.Minute, p.Second,
                  p.Second, p.Millisecond, p.Millisecond);
    ASSERT_EQ(FormatDateTime(picture, v, defaults_), expected) << v;
  }
}

TEST_F(DateTimeTest, StrToFloat) {
  EXPECT_DOUBLE_EQ(StrToFloat("1.5", defaults_), 1.5);
  EXPECT_DOUBLE_EQ(StrToFloat("  -2.5 ", defaults_), -2.5);
  EXPECT_DOUBLE_EQ(StrToFloat("+.5", defaults_), 0.5);
  EXPECT_DOUBLE_EQ(StrToFloat("1e3", defaults_), 1000);
  EXPECT_DOUBLE_EQ(StrToFloat("2.5E-2", defaults_), 0.025);
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_DOUBLE_EQ(StrToFloat("1,25", comma), 1.25);
  // "1,5" is refused here although the comma settings above accept "1,25": only the separator of
  // the given settings counts.
  for (const char* bad : {"", " ", "abc", "1.5x", "1.2.3", "e5", "1e", "-", "1,5"})
    EXPECT_THROW(StrToFloat(bad, defaults_), EConvertError) << bad;
  // The round trip keeps 15 significant digits.
  for (double v : {3.14159265358979, -0.000123456789012345, 98765.4321})
    EXPECT_NEAR(StrToFloat(FloatToStr(v, defaults_), defaults_), v, std::fabs(v) * 1e-14);
}

TEST_F(DateTimeTest, StrToIntDecimalAndHexadecimal) {
  struct Case {
    const char* text;
    int32_t expected;
  } const kCases[] = {
      {"42", 42},       {" -7 ", -7},         {"+3", 3},
      {"$10", 16},      {"0x1F", 31},         {"0X0", 0},
      {"$ffffffff", -1}, {"-$10", -16},       {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
  };
  // Hexadecimal digits fill the 32 bits as a pattern, so "$ffffffff" is -1, while the decimal
  // "2147483648" is out of range. "0x100000000" needs 33 bits and is refused.
  for (const auto& c : kCases) EXPECT_EQ(StrToInt(c.text), c.expected) << c.text;
  for (const char* bad : {"", "abc", "Y", "2147483648", "12 3", "$", "0x", "1.5", "$1G", "0x100000000"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
  try {
    StrToInt("Y");
    // Reached only when StrToInt does not throw; without it a missing exception would pass
    // unnoticed.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'Y' is not a valid integer value");
  }
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  // The nine hexadecimal digits that are too many for StrToInt fit into 64 bits here and give 2 to
  // the power of 32.
  EXPECT_EQ(StrToInt64("$100000000"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_EQ(StrToIntDef("Y", 5), 5);
  // The default replaces only text that cannot be read. A valid zero stays 0 and does not become
  // 5.
  EXPECT_EQ(StrToIntDef("0x0", 5), 0);
}

}  // namespace
}  // namespace shift
