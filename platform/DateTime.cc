/*
 * Converts dates, times, integers and floating point numbers to and from text under a set of
 * locale settings. A date is a double holding whole days from 1899-12-30 with the time of day as
 * its fraction, and both ways of writing it first split it into calendar parts. One writer reads
 * the format picture on each call, the other turns it into a field list once; the two must stay in
 * step to give the same text. Floating point output likewise has quick paths that fall back on a
 * plain one. Text that cannot be read ends in EConvertError, a false result or the caller's
 * fallback.
 */
#include "platform/DateTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/FastPath.h"
#include "platform/Settings.h"

namespace shift {
namespace {

constexpr int64_t kMSecsPerDay = 86400000;

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes a table of 12, so callers must have checked that it lies in 1..12 before they
// come here.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1899-12-30 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is taken to begin in March, so January and February belong to the year before. The
  // leap day then comes last and does not shift the months after it.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is first moved down by 399 to land in the
  // right 400-year block: -1 belongs to block -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. The fraction 153/5 reproduces the 31, 30, 31, 30, 31 pattern of month
  // lengths: April gives (153 * 1 + 2) / 5 = 31, May 308 / 5 = 61, and 1 January 1532 / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and
  // 1970-01-01. For that date the sum is 4 * 146097 + 135080 - 719468 + 25569 = 25569.
  return era * 146097 + doe - 719468 + 25569;  // 25569: 1899-12-30 .. 1970-01-01
}

// The inverse of DaysFromCivil, valid for negative day numbers too. It goes back to days since 1
// March of year 0 and then peels off the 400-year block, the year, the month and the day in turn.
void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  int64_t z = days - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, as otherwise the last days of a long run of
  // years would spill into the next. Day 135080 of a block becomes 135080 - 92 + 3 - 0 = 134991,
  // which gives year 369 of the block.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month back into a calendar one: 0 is March, 9 December, 10 January and
  // 11 February. The last two belong to the next calendar year, which is why the year below gains
  // one for them.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

// Accepts years 1 to 9999 and leaves *days unwritten when it returns false. The month has to be
// tested before the day, since the day limit is looked up by month.
bool TryEncodeDate(int year, int month, int day, double* days) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  *days = static_cast<double>(DaysFromCivil(year, month, day));
  return true;
}

// Gives the time as a fraction of a day in [0, 1), so 06:00 is 21600000 / 86400000 = 0.25. Hour 24
// and second 60 are refused, and *time is then left unwritten.
bool TryEncodeTime(int hour, int minute, int second, int ms, double* time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 ||
      ms > 999)
    return false;
  *time = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + ms) /
          static_cast<double>(kMSecsPerDay);
  return true;
}

// A negative date counts backwards from the zero date while its time of day
// still counts forwards: -1.25 is 29 December 1899, 06:00.
double CombineDateTime(double date, double time) { return date >= 0 ? date + time : date - time; }

// Changes the letters a to z alone and does not depend on the C locale. Bytes above the ASCII
// range pass through as they are.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Compares without regard to ASCII letter case. An empty prefix matches at any position within the
// text, so a caller whose prefix may be empty has to rule that out itself.
bool StartsTextAt(std::string_view text, size_t pos, std::string_view prefix) {
  if (pos + prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(text[pos + i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

// True when the picture holds an am/pm specifier outside quoted text; the
// hours of such a picture are written on the 12-hour clock.
bool UsesTwelveHourClock(std::string_view picture) {
  char quote = 0;
  for (size_t i = 0; i < picture.size();) {
    char c = picture[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if ((c == 'a' || c == 'A') &&
               (StartsTextAt(picture, i, "am/pm") || StartsTextAt(picture, i, "a/p") ||
                StartsTextAt(picture, i, "ampm"))) {
      return true;
    }
    // Steps by whole characters, so that the second byte of a double-byte character is not taken
    // for a quote or a letter.
    i += codepage::CharLength(picture, i);
  }
  return false;
}

// Writes one value by reading a picture from left to right. The value is decoded once in the
// constructor, and nested pictures append to the same output. The settings are held by reference
// and must outlive the object.
class Formatter {
 public:
  Formatter(const TFormatSettings& settings, TDateTime value)
      : settings_(settings), parts_(DecodeDateTime(value)) {}

  // The level counts how deep pictures are nested through the "c" specifier. Each call works out
  // its own 12-hour flag and last letter, so an am/pm marker in a nested time format does not
  // affect the hours of the picture around it.
  void Append(std::string_view picture, int level) {
    // An empty picture means the general form, the short date followed by the time if there is
    // one.
    if (picture.empty()) picture = "c";
    const bool twelve_hour = UsesTwelveHourClock(picture);
    char last_token = 0;
    size_t i = 0;
    while (i < picture.size()) {
      const char starter = picture[i];
      size_t len = codepage::CharLength(picture, i);
      if (len > 1) {  // a double-byte character: never a specifier
        out_.append(picture.substr(i, len));
        i += len;
        continue;
      }
      char token = AsciiUpper(starter);
      if (token >= 'A' && token <= 'Z') {
        // "M" means minutes when the last letter before it was an hour specifier. Separators and
        // quoted text do not reset that letter, so "hh:mm" gives minutes. The token becomes "N",
        // hence a second "mm" after it is a month again.
        if (token == 'M' && last_token == 'H') token = 'N';
        last_token = token;
      }
      size_t count = RunLength(picture, i);
      switch (token) {
        case 'Y':
          // "y" and "yy" both give two digits, so 2005 is written "05"; longer runs give at least
          // four.
          if (count <= 2)
            AppendNumber(parts_.Year % 100, 2);
          else
            AppendNumber(parts_.Year, 4);
          i += count;
          break;
        case 'M':
          if (count <= 2)
            AppendNumber(parts_.Month, static_cast<int>(count));
          else if (count == 3)
            out_ += settings_.ShortMonthNames[parts_.Month - 1];
          else
            out_ += settings_.LongMonthNames[parts_.Month - 1];
          i += count;
          break;
        case 'D':
          if (count <= 2)
            AppendNumber(parts_.Day, static_cast<int>(count));
          else if (count == 3)
            out_ += settings_.ShortDayNames[parts_.DayOfWeek - 1];
          else
            out_ += settings_.LongDayNames[parts_.DayOfWeek - 1];
          i += count;
          break;
        case 'H': {
          int hour = parts_.Hour;
          // Hour 0 is written as 12 and 13 to 23 as 1 to 11, while 12 itself stays.
          if (twelve_hour) {
            if (hour == 0)
              hour = 12;
            else if (hour > 12)
              hour -= 12;
          }
          AppendNumber(hour, count >= 2 ? 2 : 1);
          i += count;
          break;
        }
        case 'N':
          AppendNumber(parts_.Minute, count >= 2 ? 2 : 1);
          i += count;
          break;
        case 'S':
          AppendNumber(parts_.Second, count >= 2 ? 2 : 1);
          i += count;
          break;
        case 'Z':
          AppendNumber(parts_.Millisecond, count >= 2 ? 3 : 1);
          i += count;
          break;
        case 'A':
          i += AppendAmPm(picture, i);
          break;
        case 'C':
          i += count;
          // The date and time formats come from the settings and may hold "c" or be empty, which
          // would lead back here. The limit ends that recursion: at level 2 the specifier writes
          // nothing.
          if (level < 2) {
            Append(settings_.ShortDateFormat, level + 1);
            // A value at exactly midnight is written as a date alone, without the blank before the
            // time.
            if (parts_.Hour != 0 || parts_.Minute != 0 || parts_.Second != 0 ||
                parts_.Millisecond != 0) {
              out_ += ' ';
              Append(settings_.LongTimeFormat, level + 1);
            }
          }
          break;
        case '/':
          out_ += settings_.DateSeparator;
          ++i;
          break;
        case ':':
          out_ += settings_.TimeSeparator;
          ++i;
          break;
        case '\'':
        case '"': {
          size_t close = picture.find(starter, i + 1);
          // A quote that is not closed runs to the end of the picture. The text between quotes is
          // copied as it stands, and a quote of the other kind inside it is ordinary text.
          if (close == std::string_view::npos) close = picture.size();
          out_.append(picture.substr(i + 1, close - i - 1));
          i = close + 1;
          break;
        }
        default:
          // Copies one character, not the whole run, so each repetition comes through here with
          // its own letter case.
          out_ += starter;
          ++i;
          break;
      }
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  // The number of characters from `pos` that repeat the letter there, letter
  // case ignored.
  static size_t RunLength(std::string_view picture, size_t pos) {
    const char c = AsciiUpper(picture[pos]);
    size_t end = pos + 1;
    while (end < picture.size() && AsciiUpper(picture[end]) == c) ++end;
    return end - pos;
  }

  // As printf's "%0*d": at least `digits` characters, the sign included,
  // zeros after the sign.
  void AppendNumber(int value, int digits) {
    char reversed[12];
    int n = 0;
    // Negating as unsigned is defined even for the smallest int, whose positive counterpart does
    // not fit an int.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      reversed[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      out_ += '-';
      // The sign takes up one of the requested places: -7 in four places is "-007".
      --digits;
    }
    if (n < digits) out_.append(static_cast<size_t>(digits - n), '0');
    while (n > 0) out_ += reversed[--n];
  }

  // "am/pm" and "a/p" copy the picture's own letters for the half of the
  // day; "ampm" writes the locale's texts. Returns the characters used.
  size_t AppendAmPm(std::string_view picture, size_t pos) {
    // Noon counts as afternoon and midnight as morning, in line with hour 0 being written as 12.
    const bool pm = parts_.Hour >= 12;
    // The longer forms are tried first. In "am/pm" the afternoon letters start at offset 3, in
    // "a/p" at offset 2, so "AM/PM" writes capitals and "am/pm" small letters.
    if (StartsTextAt(picture, pos, "am/pm")) {
      out_.append(picture.substr(pos + (pm ? 3 : 0), 2));
      return 5;
    }
    if (StartsTextAt(picture, pos, "a/p")) {
      out_.append(picture.substr(pos + (pm ? 2 : 0), 1));
      return 3;
    }
    if (StartsTextAt(picture, pos, "ampm")) {
      out_ += pm ? settings_.TimePMString : settings_.TimeAMString;
      return 4;
    }
    // An "a" that begins none of the specifiers is plain text; returning 1 keeps the caller
    // moving.
    out_ += picture[pos];
    return 1;
  }

  const TFormatSettings& settings_;
  TDateTimeParts parts_;
  std::string out_;
};

// --- Reading dates and times -------------------------------------------

enum class DateOrder { kMDY, kDMY, kYMD };

// The first unquoted y, m or d decides the order of the numbers in a date: "dd.mm.yyyy" gives day,
// month, year. A format with none of these letters counts as month first.
DateOrder GetDateOrder(std::string_view format) {
  char quote = 0;
  for (size_t i = 0; i < format.size(); i += codepage::CharLength(format, i)) {
    char c = format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    switch (AsciiUpper(c)) {
      case 'Y':
        return DateOrder::kYMD;
      case 'M':
        return DateOrder::kMDY;
      case 'D':
        return DateOrder::kDMY;
      default:
        break;
    }
  }
  return DateOrder::kMDY;
}

// Reads a date or a time from one text with a single position that the scan methods move forward.
// A failed scan may leave that position anywhere past where it began, so the caller rewinds before
// it tries another reading.
class Scanner {
 public:
  Scanner(std::string_view text, const TFormatSettings& settings)
      : text_(text), settings_(settings) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  void Rewind() { pos_ = 0; }

  void SkipBlanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  bool ScanNumber(int* value, int* digits) {
    SkipBlanks();
    size_t start = pos_;
    int64_t n = 0;
    // Nine digits is the most that fits an int whatever the digits are. A tenth stays unread and
    // is left to whatever is scanned next.
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 9) {
      n = n * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return false;
    *value = static_cast<int>(n);
    *digits = static_cast<int>(pos_ - start);
    return true;
  }

  bool ScanText(std::string_view s) {
    // Settings may leave the morning or afternoon text empty. Without this test such a text would
    // match everywhere, and a time with no marker would be read as a morning time.
    if (s.empty() || !StartsTextAt(text_, pos_, s)) return false;
    pos_ += s.size();
    return true;
  }

  // Blanks before a separator are allowed and stay consumed even when the separator is missing.
  // Unlike ScanText, the comparison is exact about letter case.
  bool ScanSeparator(std::string_view separator) {
    SkipBlanks();
    if (separator.empty()) return false;
    if (text_.compare(pos_, separator.size(), separator) != 0) return false;
    pos_ += separator.size();
    return true;
  }

  // Needs at least two numbers with the date separator between them. A third is optional, but once
  // a second separator has been read a number must follow.
  bool ScanDate(double* date) {
    int n1, n2, n3, l1, l2, l3 = 0;
    if (!(ScanNumber(&n1, &l1) && ScanSeparator(settings_.DateSeparator) &&
          ScanNumber(&n2, &l2)))
      return false;
    // The order comes from the short date format of the settings, so "3/4/2024" is 4 March where
    // the month leads and 3 April where the day does.
    const DateOrder order = GetDateOrder(settings_.ShortDateFormat);
    int year, month, day;
    int year_digits = 4;
    if (ScanSeparator(settings_.DateSeparator)) {
      if (!ScanNumber(&n3, &l3)) return false;
      switch (order) {
        case DateOrder::kMDY:
          month = n1, day = n2, year = n3, year_digits = l3;
          break;
        case DateOrder::kDMY:
          day = n1, month = n2, year = n3, year_digits = l3;
          break;
        case DateOrder::kYMD:
        default:
          year = n1, month = n2, day = n3, year_digits = l1;
          break;
      }
      // The number of digits typed matters as well as the value: "24" is moved into the current
      // window of years, but "0024" stays year 24.
      if (year <= 99 && year_digits <= 2) year = ExpandTwoDigitYear(year);
    } else {
      // With two numbers the year is the current one. When the format puts the year first, the two
      // are read as month and day.
      year = DecodeDateTime(Env::Default()->Now()).Year;
      if (order == DateOrder::kDMY)
        day = n1, month = n2;
      else
        month = n1, day = n2;
    }
    // Trailing blanks are taken here so that AtEnd holds after a date alone, and so that a time
    // after the date starts at its first character.
    SkipBlanks();
    return TryEncodeDate(year, month, day, date);
  }

  // Reads hours with optional minutes, seconds and milliseconds, each reachable only through the
  // one before it. A half-day marker may stand before or after the numbers.
  bool ScanTime(double* time) {
    int base_hour = ScanAmPm();
    if (base_hour >= 0) SkipBlanks();
    int hour, minute = 0, second = 0, ms = 0, digits;
    if (!ScanNumber(&hour, &digits)) return false;
    if (ScanSeparator(settings_.TimeSeparator)) {
      if (!ScanNumber(&minute, &digits)) return false;
      if (ScanSeparator(settings_.TimeSeparator)) {
        if (!ScanNumber(&second, &digits)) return false;
        if (ScanSeparator(std::string_view(&settings_.DecimalSeparator, 1)) &&
            !ScanNumber(&ms, &digits))
          return false;
      }
    }
    // Looks for a marker behind the time just when none stood in front, so a text with one at each
    // end keeps the second unread and fails the caller's end test.
    if (base_hour < 0) {
      SkipBlanks();
      base_hour = ScanAmPm();
    }
    if (base_hour >= 0) {
      // With a marker the hour must be 1 to 12. Mapping 12 to 0 before adding the half day makes
      // 12 AM hour 0, 12 PM hour 12 and 3 PM hour 15.
      if (hour == 0 || hour > 12) return false;
      if (hour == 12) hour = 0;
      hour += base_hour;
    }
    SkipBlanks();
    return TryEncodeTime(hour, minute, second, ms, time);
  }

 private:
  // 0 for a morning marker, 12 for an afternoon marker, -1 for none.
  int ScanAmPm() {
    // The texts of the settings are tried first; the English markers are accepted under any
    // settings.
    if (ScanText(settings_.TimeAMString) || ScanText("AM")) return 0;
    if (ScanText(settings_.TimePMString) || ScanText("PM")) return 12;
    return -1;
  }

  // A two-digit year falls into the century window that starts 50 years
  // before the current year.
  static int ExpandTwoDigitYear(int year) {
    const int window_start = DecodeDateTime(Env::Default()->Now()).Year - 50;
    // Puts the year into the century of the window's start, then moves it on by one century if it
    // falls before the window. With a current year of 2024 the window starts at 1974, so 74
    // becomes 1974, 73 becomes 2073 and 30 becomes 2030.
    year += window_start / 100 * 100;
    if (year < window_start) year += 100;
    return year;
  }

  std::string_view text_;
  const TFormatSettings& settings_;
  size_t pos_ = 0;
};

[[noreturn]] void RaiseInvalidInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// Reads a signed integer of at most `bits` bits (32 or 64). Decimal numbers
// must fit the signed range; hexadecimal ones may use every bit and wrap into
// the negative range ("$FFFFFFFF" is -1 as a 32-bit value).
bool ParseInteger(std::string_view text, int bits, int64_t* result) {
  size_t i = 0, end = text.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < end && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Refuses empty text as well as a sign or a hexadecimal mark with no digits after it.
  if (i >= end) return false;
  const uint64_t limit_hex = bits == 64 ? UINT64_MAX : 0xFFFFFFFFull;
  // A negative number may reach one further than a positive one: -2147483648 is valid in 32 bits,
  // 2147483648 is not.
  const uint64_t limit_dec = (bits == 64 ? uint64_t(INT64_MAX) : uint64_t(INT32_MAX)) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (; i < end; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    const unsigned base = hex ? 16 : 10;
    const uint64_t limit = hex ? limit_hex : limit_dec;
    // Tests before multiplying, so the value cannot overflow. For 2147483648 in 32 bits the last
    // step has value 214748364 and digit 8, and (2147483647 - 8) / 10 = 214748363 is smaller, so
    // the text is refused.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  // Negates in two's complement on the unsigned value, which also covers the smallest integer. For
  // 32 bits the low half is then sign-extended, so "$FFFFFFFF" becomes -1.
  uint64_t bits_value = negative ? (~value + 1) : value;
  if (bits == 32)
    *result = static_cast<int32_t>(static_cast<uint32_t>(bits_value));
  else
    *result = static_cast<int64_t>(bits_value);
  return true;
}

}  // namespace

// The settings are loaded at the first call and shared from then on. The reference is not const,
// so a change made through it is seen by later callers, but not by a TDatePicture that has already
// been compiled.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings = LoadFormatSettings();
  return settings;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  double date, time;
  if (!TryEncodeDate(year, month, day, &date)) throw EConvertError("Invalid argument to date encode");
  if (!TryEncodeTime(hour, minute, second, millisecond, &time))
    throw EConvertError("Invalid argument to time encode");
  return CombineDateTime(date, time);
}

// Splits a value into calendar date, weekday and time of day. Infinities, NaN and values too large
// to count in milliseconds give the parts as they are default-constructed.
TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts parts;
  if (!std::isfinite(value)) return parts;
  // Rounding the whole value to milliseconds first keeps 08:05:09.123 from
  // decoding as .122 and carries 23:59:59.9996 into the next day.
  const double scaled = std::round(value * static_cast<double>(kMSecsPerDay));
  // Keeps the cast below within the range of int64_t, and the resulting year, below 30 million,
  // within an int.
  if (std::fabs(scaled) > 9e17) return parts;
  const int64_t total = static_cast<int64_t>(scaled);
  const int64_t days = total / kMSecsPerDay;  // truncates towards zero
  int64_t ms = total % kMSecsPerDay;
  // The time of day of a negative value counts forwards, so the sign is dropped. -1.25 gives
  // -108000000 ms, hence day -1 and 21600000 ms, which is 06:00.
  if (ms < 0) ms = -ms;
  CivilFromDays(days, &parts.Year, &parts.Month, &parts.Day);
  // Sunday is 1 and Saturday 7. Day 0, 1899-12-30, was a Saturday: (0 + 7 + 6) % 7 + 1 = 7. Adding
  // 7 first makes the remainder of a negative day positive.
  parts.DayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  parts.Hour = static_cast<int>(ms / 3600000);
  parts.Minute = static_cast<int>(ms / 60000 % 60);
  parts.Second = static_cast<int>(ms / 1000 % 60);
  parts.Millisecond = static_cast<int>(ms % 1000);
  return parts;
}

std::string FormatDateTime(std::string_view picture, TDateTime value,
                           const TFormatSettings& settings) {
  Formatter formatter(settings, value);
  formatter.Append(picture, 0);
  return formatter.Take();
}

// --- TDatePicture ---------------------------------------------------------

namespace {

size_t PictureRunLength(std::string_view picture, size_t pos) {
  const char c = AsciiUpper(picture[pos]);
  size_t end = pos + 1;
  while (end < picture.size() && AsciiUpper(picture[end]) == c) ++end;
  return end - pos;
}

// As printf's "%0*d": at least `digits` characters, the sign included,
// zeros after the sign.
char* PutNumber(char* p, int value, unsigned digits) {
  // Shortcut for the usual day, month and time values. It must write what the general code below
  // would: 5 gives "5" for one digit and "05" for two.
  if (value >= 0 && value < 100 && digits <= 2) {
    if (value >= 10 || digits == 2) *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
  }
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  if (value < 0) {
    *p++ = '-';
    if (digits > 0) --digits;
  }
  char reversed[12];
  unsigned n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (; digits > n; --digits) *p++ = '0';
  while (n > 0) *p++ = reversed[--n];
  return p;
}

// Two digits at `at` of `s`; false when either is no digit.
inline bool CutTwo(const char* s, size_t at, int* value) {
  // A character below '0' wraps round to a large unsigned number, so one comparison with 9 catches
  // both sides of the digit range.
  const unsigned a = static_cast<unsigned char>(s[at]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(s[at + 1]) - unsigned{'0'};
  if (a > 9 || b > 9) return false;
  *value = static_cast<int>(a * 10 + b);
  return true;
}

}  // namespace

// Chooses how this object will work. With the switch on, the picture is compiled and everything
// needed from the settings is copied into the fields; with it off, a copy of the settings is kept
// for FormatDateTime. Append asks the same switch, so its answer has to stay the same during the
// object's life.
TDatePicture::TDatePicture(std::string_view picture, const TFormatSettings& settings) : picture_(picture) {
  if (!SHIFT_FAST(DatePictureFields)) {
    plain_settings_ = std::make_unique<const TFormatSettings>(settings);
    return;
  }
  Compile(picture_, 0, settings);
}

void TDatePicture::AddText(std::string_view text) {
  if (text.empty()) return;
  // Neighbouring texts are joined into one field. This works because the text of a last field of
  // this kind is also the tail of text_. Fields before merge_from_ are closed, as joining to one
  // could place the new text inside a group that is skipped at midnight.
  if (fields_.size() > merge_from_ && fields_.back().kind == Field::kText) {
    text_.append(text);
    fields_.back().size += static_cast<uint32_t>(text.size());
  } else {
    Field field;
    field.kind = Field::kText;
    field.at = static_cast<uint32_t>(text_.size());
    field.size = static_cast<uint32_t>(text.size());
    text_.append(text);
    fields_.push_back(field);
  }
  // Every kind of field adds its longest possible output to bound_. Write sizes its buffer by that
  // sum and checks nothing while it fills it, so a new kind of field must add its share as well.
  bound_ += text.size();
}

void TDatePicture::AddField(Field::Kind kind, size_t width) {
  Field field;
  field.kind = kind;
  field.width = static_cast<uint8_t>(width);
  fields_.push_back(field);
  bound_ += 11;  // the digits of an int and a sign
}

template <size_t N>
void TDatePicture::AddName(Field::Kind kind, const std::array<std::string, N>& names) {
  Field field;
  field.kind = kind;
  // Holds the index of the first of these names; Write adds the month or weekday less one to pick
  // the right one.
  field.at = static_cast<uint32_t>(names_.size());
  fields_.push_back(field);
  size_t longest = 0;
  for (const std::string& name : names) {
    names_.push_back(Name{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size())});
    text_.append(name);
    longest = std::max(longest, name.size());
  }
  bound_ += longest;
  // Tells AppendIso that it has to work out the weekday, which it otherwise skips.
  if (kind == Field::kDayShort || kind == Field::kDayLong) needs_weekday_ = true;
}

// The am/pm specifiers, as the formatter reads them: "am/pm" and "a/p"
// keep the picture's own letters, "ampm" the locale's texts. Returns the
// characters used.
size_t TDatePicture::AddHalfDay(std::string_view picture, size_t pos, const TFormatSettings& settings) {
  std::string_view am, pm;
  size_t used;
  if (StartsTextAt(picture, pos, "am/pm")) {
    am = picture.substr(pos, 2), pm = picture.substr(pos + 3, 2), used = 5;
  } else if (StartsTextAt(picture, pos, "a/p")) {
    am = picture.substr(pos, 1), pm = picture.substr(pos + 2, 1), used = 3;
  } else if (StartsTextAt(picture, pos, "ampm")) {
    am = settings.TimeAMString, pm = settings.TimePMString, used = 4;
  } else {
    AddText(picture.substr(pos, 1));
    return 1;
  }
  // Both texts are stored and the choice is left to Write, since the hour is not known yet. The
  // space reserved is that of the longer one.
  Field field;
  field.kind = Field::kHalfDay;
  field.at = static_cast<uint32_t>(text_.size());
  field.size = static_cast<uint32_t>(am.size());
  text_.append(am);
  field.at2 = static_cast<uint32_t>(text_.size());
  field.size2 = static_cast<uint32_t>(pm.size());
  text_.append(pm);
  fields_.push_back(field);
  bound_ += std::max(am.size(), pm.size());
  return used;
}

// Reads the picture as the formatter does (see Formatter::Append), keeping
// what it would write as fields.
void TDatePicture::Compile(std::string_view picture, int level, const TFormatSettings& settings) {
  if (picture.empty()) picture = "c";
  const bool twelve_hour = UsesTwelveHourClock(picture);
  char last_token = 0;
  size_t i = 0;
  while (i < picture.size()) {
    const char starter = picture[i];
    const size_t len = codepage::CharLength(picture, i);
    if (len > 1) {
      AddText(picture.substr(i, len));
      i += len;
      continue;
    }
    char token = AsciiUpper(starter);
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && last_token == 'H') token = 'N';
      last_token = token;
    }
    const size_t count = PictureRunLength(picture, i);
    switch (token) {
      case 'Y':
        AddField(count <= 2 ? Field::kYear2 : Field::kYear4, count <= 2 ? 2 : 4);
        i += count;
        break;
      case 'M':
        if (count <= 2)
          AddField(Field::kMonth, count);
        else if (count == 3)
          AddName(Field::kMonthShort, settings.ShortMonthNames);
        else
          AddName(Field::kMonthLong, settings.LongMonthNames);
        i += count;
        break;
      case 'D':
        if (count <= 2)
          AddField(Field::kDay, count);
        else if (count == 3)
          AddName(Field::kDayShort, settings.ShortDayNames);
        else
          AddName(Field::kDayLong, settings.LongDayNames);
        i += count;
        break;
      case 'H':
        AddField(twelve_hour ? Field::kHour12 : Field::kHour, count >= 2 ? 2 : 1);
        i += count;
        break;
      case 'N':
        AddField(Field::kMinute, count >= 2 ? 2 : 1);
        i += count;
        break;
      case 'S':
        AddField(Field::kSecond, count >= 2 ? 2 : 1);
        i += count;
        break;
      case 'Z':
        AddField(Field::kMillisecond, count >= 2 ? 3 : 1);
        i += count;
        break;
      case 'A':
        i += AddHalfDay(picture, i, settings);
        break;
      case 'C':
        i += count;
        if (level < 2) {
          Compile(settings.ShortDateFormat, level + 1, settings);
          // The time after a general-form date is written only when it is not midnight, which is
          // not known here. A marker field goes in front of the blank and the time fields and
          // later receives their number.
          const size_t group = fields_.size();
          Field field;
          field.kind = Field::kIfTime;
          fields_.push_back(field);
          AddText(" ");
          Compile(settings.LongTimeFormat, level + 1, settings);
          // Reached by index because the vector may have moved while the group was added. If the
          // marker is field 5 and the blank and "hh:mm:ss" add six fields, there are 12 in all and
          // the marker gets 12 - 5 - 1 = 6.
          fields_[group].at = static_cast<uint32_t>(fields_.size() - group - 1);
          // A text after the group is written with or without the time.
          merge_from_ = fields_.size();
        }
        break;
      case '/':
        AddText(settings.DateSeparator);
        ++i;
        break;
      case ':':
        AddText(settings.TimeSeparator);
        ++i;
        break;
      case '\'':
      case '"': {
        size_t close = picture.find(starter, i + 1);
        if (close == std::string_view::npos) close = picture.size();
        AddText(picture.substr(i + 1, close - i - 1));
        i = close + 1;
        break;
      }
      default:
        AddText(picture.substr(i, 1));
        ++i;
        break;
    }
  }
}

// Appends the fields to `out` behind what it already holds. Month and DayOfWeek must be counted
// from 1 wherever the picture uses names, as they index the name table directly.
void TDatePicture::Write(std::string& out, const TDateTimeParts& parts) const {
  const size_t start = out.size();
  // Grows the string once to the upper bound so that the raw pointer stays valid throughout; the
  // last line cuts it back to what was really written.
  out.resize(start + bound_);
  char* const begin = out.data() + start;
  char* p = begin;
  const Field* const fields = fields_.data();
  const size_t n = fields_.size();
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    switch (f.kind) {
      case Field::kText:
        p = std::copy(text_.data() + f.at, text_.data() + f.at + f.size, p);
        break;
      case Field::kYear2: p = PutNumber(p, parts.Year % 100, 2); break;
      case Field::kYear4: p = PutNumber(p, parts.Year, 4); break;
      case Field::kMonth: p = PutNumber(p, parts.Month, f.width); break;
      case Field::kMonthShort:
      case Field::kMonthLong: p = PutName(p, f.at + static_cast<uint32_t>(parts.Month - 1)); break;
      case Field::kDay: p = PutNumber(p, parts.Day, f.width); break;
      case Field::kDayShort:
      case Field::kDayLong: p = PutName(p, f.at + static_cast<uint32_t>(parts.DayOfWeek - 1)); break;
      case Field::kHour: p = PutNumber(p, parts.Hour, f.width); break;
      case Field::kHour12: {
        int hour = parts.Hour;
        if (hour == 0)
          hour = 12;
        else if (hour > 12)
          hour -= 12;
        p = PutNumber(p, hour, f.width);
        break;
      }
      case Field::kMinute: p = PutNumber(p, parts.Minute, f.width); break;
      case Field::kSecond: p = PutNumber(p, parts.Second, f.width); break;
      case Field::kMillisecond: p = PutNumber(p, parts.Millisecond, f.width); break;
      case Field::kHalfDay:
        if (parts.Hour >= 12)
          p = std::copy(text_.data() + f.at2, text_.data() + f.at2 + f.size2, p);
        else
          p = std::copy(text_.data() + f.at, text_.data() + f.at + f.size, p);
        break;
      case Field::kIfTime:
        // Jumps over the blank and the time fields at midnight. The loop's own increment then
        // steps past the marker itself.
        if (parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0 && parts.Millisecond == 0) i += f.at;
        break;
    }
  }
  out.resize(start + static_cast<size_t>(p - begin));
}

void TDatePicture::Append(std::string& out, TDateTime value) const {
  if (SHIFT_FAST(DatePictureFields)) {
    Write(out, DecodeDateTime(value));
    return;
  }
  // The plain way reads the picture afresh for each value, with the settings kept by the
  // constructor.
  out += FormatDateTime(picture_, value, *plain_settings_);
}

std::string TDatePicture::Format(TDateTime value) const {
  std::string out;
  Append(out, value);
  return out;
}

// Reformats an ISO date text without going through a double. It returns false for other shapes and
// for impossible dates or times; `out` is untouched then, because writing comes last.
bool TDatePicture::AppendIso(std::string& out, std::string_view text) const {
  if (!SHIFT_FAST(IsoDateFields)) return false;
  // YYYY-MM-DD[ HH:MM[:SS[.f[f[f]]]]], by position.
  const size_t n = text.size();
  // The lengths match the date alone, with minutes, with seconds, and with one to three decimals.
  // Length 20 would be a point with no digit after it. Knowing the length up front makes each
  // fixed position below readable.
  if (n != 10 && n != 16 && n != 19 && (n < 21 || n > 23)) return false;
  const char* s = text.data();
  TDateTimeParts parts;
  int century, year_of_century;
  if (!CutTwo(s, 0, &century) || !CutTwo(s, 2, &year_of_century) || s[4] != '-' || !CutTwo(s, 5, &parts.Month) ||
      s[7] != '-' || !CutTwo(s, 8, &parts.Day))
    return false;
  parts.Year = century * 100 + year_of_century;
  // The month is checked before DaysInMonth is called, because that function uses it as a table
  // index.
  if (parts.Year < 1 || parts.Month < 1 || parts.Month > 12 || parts.Day < 1 ||
      parts.Day > DaysInMonth(parts.Year, parts.Month))
    return false;
  parts.Hour = parts.Minute = parts.Second = parts.Millisecond = 0;
  if (n > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || !CutTwo(s, 11, &parts.Hour) || s[13] != ':' ||
        !CutTwo(s, 14, &parts.Minute) || parts.Hour > 23 || parts.Minute > 59)
      return false;
    if (n > 16) {
      if (s[16] != ':' || !CutTwo(s, 17, &parts.Second) || parts.Second > 59) return false;
      if (n > 19) {
        if (s[19] != '.' && s[19] != ',') return false;
        int ms = 0;
        // Missing decimals count as zeros, so the digits are a fraction of a second: ".5" gives 5,
        // 50, 500 and ".25" gives 250 ms.
        for (size_t k = 20; k < 23; ++k) {
          unsigned digit = 0;
          if (k < n) {
            digit = static_cast<unsigned char>(s[k]) - unsigned{'0'};
            if (digit > 9) return false;
          }
          ms = ms * 10 + static_cast<int>(digit);
        }
        parts.Millisecond = ms;
      }
    }
  }
  if (needs_weekday_) {
    const int64_t days = DaysFromCivil(parts.Year, parts.Month, parts.Day);
    // The same formula as in DecodeDateTime; both must number the weekdays alike because they
    // index the same names.
    parts.DayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  }
  Write(out, parts);
  return true;
}

// Accepts a date, a date followed by a time, or a time alone, and the whole text must be used up.
// A time alone belongs to day 0.
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings) {
  Scanner scanner(text, settings);
  double date = 0, time = 0;
  bool ok = scanner.ScanDate(&date) && (scanner.AtEnd() || (scanner.ScanTime(&time) && scanner.AtEnd()));
  if (!ok) {
    // A time of day alone.
    scanner.Rewind();
    // The first attempt may have read a valid date before failing on what followed, so its results
    // are cleared before the second.
    date = 0;
    time = 0;
    ok = scanner.ScanTime(&time) && scanner.AtEnd();
  }
  if (!ok) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  return CombineDateTime(date, time);
}

namespace {

// Appends `value` (at most 9,999,999) with at least `width` digits.
inline char* PutDigits(char* p, unsigned value, unsigned width) {
  char reversed[10];
  unsigned n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (width > n) {
    *p++ = '0';
    --width;
  }
  while (n > 0) *p++ = reversed[--n];
  return p;
}

// The layout of the general format for the significant digits `digits`
// (no trailing zeros) of a value d.ddd x 10^exponent.
char* PutGeneral(char* p, bool negative, std::string_view digits, int exponent, char decimal_separator) {
  if (negative) *p++ = '-';
  // Values from 1E15 up and below 0.00001 are written with an exponent, which carries no plus
  // sign: 1E15 and 1E-6, but 0.00001.
  if (exponent >= 15 || exponent < -5) {
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = decimal_separator;
      p = std::copy(digits.begin() + 1, digits.end(), p);
    }
    *p++ = 'E';
    if (exponent < 0) *p++ = '-';
    return PutDigits(p, static_cast<unsigned>(exponent < 0 ? -exponent : exponent), 1);
  }
  if (exponent < 0) {
    *p++ = '0';
    *p++ = decimal_separator;
    // The first digit stands in decimal place -exponent, so one zero fewer is needed: "15" with
    // exponent -2 gives one zero and 0.015.
    for (int k = -exponent - 1; k > 0; --k) *p++ = '0';
    return std::copy(digits.begin(), digits.end(), p);
  }
  const size_t int_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    p = std::copy(digits.begin(), digits.end(), p);
    // Fills the places up to the units: "15" with exponent 2 needs three digits before the point
    // and becomes 150.
    for (size_t k = digits.size(); k < int_digits; ++k) *p++ = '0';
    return p;
  }
  p = std::copy(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(int_digits), p);
  *p++ = decimal_separator;
  return std::copy(digits.begin() + static_cast<std::ptrdiff_t>(int_digits), digits.end(), p);
}

}  // namespace

void AppendFloatToStr(std::string& out, double value, const TFormatSettings& settings) {
  // The shortest digits that read back as a normal value, when there are
  // at most 15 of them, are the value rounded to 15 digits with the
  // trailing zeros dropped: the value lies within half a unit of its last
  // binary place of them, and that unit (2^-52 of the value at most) is
  // smaller than one in the 15th decimal place, so no other 15-digit
  // decimal is nearer. A subnormal value has fewer binary places and takes
  // the plain way (5E-324 reads back, but is not 4.94065645841247E-324).
  // A value whose hundredfold rounds to a whole number N below 1E13 is
  // within 2^-53 of itself from N / 100, far less than half a unit in its
  // 15th digit: its 15 digits are those of N / 100 (amounts, hours and
  // rates mostly are such values).
  if (SHIFT_FAST(HundredthsFloat)) {
    const double scaled = value * 100;
    // NaN and the infinities fail the first comparison and go on to the later ways. Both zeros
    // pass and are written "0", the same text the plain way gives.
    if (std::fabs(scaled) < 1e13 && scaled == std::trunc(scaled)) {
      const int64_t hundredths = static_cast<int64_t>(scaled);
      const uint64_t magnitude = hundredths < 0 ? static_cast<uint64_t>(-hundredths) : static_cast<uint64_t>(hundredths);
      char text[32];
      char* p = text;
      // The sign must be written separately, since the whole part of -0.05 is 0 and would lose it.
      if (hundredths < 0) *p++ = '-';
      p = std::to_chars(p, text + sizeof text, magnitude / 100).ptr;
      const unsigned fraction = static_cast<unsigned>(magnitude % 100);
      if (fraction != 0) {
        *p++ = settings.DecimalSeparator;
        *p++ = static_cast<char>('0' + fraction / 10);
        // Drops a trailing zero: 12.5 has the hundredths 1250, whole part 12 and fraction 50, and
        // is written with one decimal.
        if (fraction % 10 != 0) *p++ = static_cast<char>('0' + fraction % 10);
      }
      out.append(text, static_cast<size_t>(p - text));
      return;
    }
  }
  // Without a precision, to_chars gives the fewest digits that read back as the same value. If
  // that takes more than 15, as for 1/3, the plain way below rounds to 15 instead.
  if (SHIFT_FAST(ShortestFloat) && std::isnormal(value)) {
    char buf[32];
    const std::to_chars_result written =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = written.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digit_buf[20];
    size_t digit_count = 0;
    for (; p < end && *p != 'e'; ++p)
      if (*p != '.' && digit_count < sizeof digit_buf) digit_buf[digit_count++] = *p;
    if (digit_count <= 15 && p < end) {
      int exponent = 0;
      // Here `p` stands on the "e". from_chars accepts a minus sign but no leading plus, so a plus
      // is stepped over.
      std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
      while (digit_count > 1 && digit_buf[digit_count - 1] == '0') --digit_count;
      char text[40];
      char* text_end = PutGeneral(text, negative, std::string_view(digit_buf, digit_count), exponent,
                                  settings.DecimalSeparator);
      out.append(text, static_cast<size_t>(text_end - text));
      return;
    }
  }
  out += plain::FloatToStr(value, settings);
}

std::string FloatToStr(double value, const TFormatSettings& settings) {
  std::string out;
  AppendFloatToStr(out, value, settings);
  return out;
}

// The reference way of writing a number, with up to 15 significant digits. The quick paths in
// AppendFloatToStr must give the same text.
std::string plain::FloatToStr(double value, const TFormatSettings& settings) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Covers negative zero as well, which would otherwise be written with a sign.
  if (value == 0) return "0";
  // 15 significant digits, d.dddddddddddddde[+-]x, rounded as printf's
  // "%.14e" rounds them (to_chars promises the same text).
  char buf[40];
  const std::to_chars_result written =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string_view s(buf, static_cast<size_t>(written.ptr - buf));
  const size_t e_pos = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  const bool negative = s[0] == '-';
  char digit_buf[20];
  size_t digit_count = 0;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
    if (s[i] != '.') digit_buf[digit_count++] = s[i];
  while (digit_count > 1 && digit_buf[digit_count - 1] == '0') --digit_count;
  const std::string_view digits(digit_buf, digit_count);

  std::string out;
  out.reserve(24);
  if (negative) out += '-';
  // With 15 digits, exponent 14 is the last whose whole part is fully covered by real digits.
  // Beyond that, zeros would have to stand in for unknown places.
  const int precision = 15;
  if (exponent >= precision || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += settings.DecimalSeparator;
      out.append(digits.substr(1));
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    out += '0';
    out += settings.DecimalSeparator;
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const size_t int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out.append(digits.substr(0, int_digits));
      out += settings.DecimalSeparator;
      out.append(digits.substr(int_digits));
    }
  }
  return out;
}

// Reads a number with the decimal separator of the settings, blanks and tabs allowed around it.
// Grouping marks are refused, and so are "NAN" and "INF", although FloatToStr writes them.
double StrToFloat(std::string_view text, const TFormatSettings& settings) {
  auto fail = [&]() -> double {
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  };
  size_t i = 0, end = text.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // Rebuilt in the C notation for from_chars, which ignores the C locale.
  std::string plain;
  // A leading plus is dropped because from_chars does not accept it there; in the exponent it
  // does, so that one is copied.
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') plain += '-';
    ++i;
  }
  size_t digit_count = 0;
  bool seen_point = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      plain += c;
      ++digit_count;
    } else if (c == settings.DecimalSeparator && !seen_point) {
      plain += '.';
      seen_point = true;
    } else {
      break;
    }
  }
  // A sign or a separator alone is no number, but a digit on either side of the separator is
  // enough: ".5" and "5." are both read.
  if (digit_count == 0) return fail();
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    size_t exp_digits = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i, ++exp_digits) plain += text[i];
    if (exp_digits == 0) return fail();
  }
  if (i != end) return fail();
  double value = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // Also raises the error when the value is outside the range of a double, as with 1E999.
  if (ec != std::errc() || ptr != plain.data() + plain.size()) return fail();
  return value;
}

// Raises EConvertError for text that is no integer or does not fit. Hexadecimal text may use all
// 32 bits, so "$FFFFFFFF" gives -1 here but 4294967295 from StrToInt64.
int32_t StrToInt(std::string_view text) {
  int64_t value;
  if (!ParseInteger(text, 32, &value)) RaiseInvalidInteger(text);
  return static_cast<int32_t>(value);
}

int64_t StrToInt64(std::string_view text) {
  int64_t value;
  if (!ParseInteger(text, 64, &value)) RaiseInvalidInteger(text);
  return value;
}

// Parses into a local first, so the caller's variable keeps its value when the text is refused.
bool TryStrToInt64(std::string_view text, int64_t* value) {
  int64_t parsed;
  if (!ParseInteger(text, 64, &parsed)) return false;
  *value = parsed;
  return true;
}

// The fallback also stands in for a number that is well formed but too large for 32 bits, so
// callers cannot tell the two cases apart.
int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  int64_t value;
  return ParseInteger(text, 32, &value) ? static_cast<int32_t>(value) : fallback;
}

}  // namespace shift
