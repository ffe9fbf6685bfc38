// Date-time values, the picture notation of the library and the locale
// formats (separators, short date and long time formats, month and day
// names, decimal separator), plus the value conversions that depend on them.
#ifndef SHIFT_PLATFORM_DATETIME_H_
#define SHIFT_PLATFORM_DATETIME_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Env.h"  // TDateTime

namespace shift {

// The locale formats. One process-wide record; a deployment may change it
// (see FormatSettings()). Texts are in the system code page.
struct TFormatSettings {
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string ShortDateFormat = "yyyy/m/d";
  std::string LongTimeFormat = "h:nn:ss";
  char DecimalSeparator = '.';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Sunday first.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
};

// The record in use: the defaults above, overridden by the [Locale] section
// of the deployment's settings file (platform/Settings.h), read on first
// use. Mutable so that a host or a test can set it.
TFormatSettings& FormatSettings();

// Calendar parts of a date-time value.
struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfWeek = 7;  // 1 = Sunday ... 7 = Saturday
};

// Raises EConvertError for a date or time that does not exist.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
TDateTimeParts DecodeDateTime(TDateTime value);

// Formats `value` with the picture notation: yy yyyy m mm mmm mmmm d dd ddd
// dddd h hh n nn s ss z zzz am/pm a/p ampm "/" ":" "c" 'quoted' "quoted";
// every other character is copied; specifier letters are case-insensitive;
// an empty picture means "c".
std::string FormatDateTime(std::string_view picture, TDateTime value,
                           const TFormatSettings& settings = FormatSettings());

// A picture read once into a list of fixed fields (bytes to copy, the
// four-digit year, the two-digit month, a month name, the hour on the
// 12-hour clock, ...), for writing many values with one picture. It writes
// the same bytes as FormatDateTime with the same picture and settings; the
// settings and the system code page are those of the time the picture is
// made (it keeps its own copy of what it needs of them), so a picture
// belongs to one request.
class TDatePicture {
 public:
  explicit TDatePicture(std::string_view picture, const TFormatSettings& settings = FormatSettings());

  // Appends `value` written with the picture.
  void Append(std::string& out, TDateTime value) const;
  std::string Format(TDateTime value) const;

  // Appends a date-time given as text in the form database engines give
  // it: "YYYY-MM-DD", then optionally ' ' or 'T' and "HH:MM", ":SS" and a
  // fraction of one to three digits after '.' or ','; year 1 to 9999. The
  // text is cut by position, without a TDateTime in between. Returns false,
  // with nothing appended, for a text of any other form or a date or time
  // that does not exist: the caller reads such a text its own way and
  // calls Append with the value.
  bool AppendIso(std::string& out, std::string_view text) const;

 private:
  struct Field {
    enum Kind : uint8_t {
      kText, kYear2, kYear4, kMonth, kMonthShort, kMonthLong, kDay, kDayShort, kDayLong,
      kHour, kHour12, kMinute, kSecond, kMillisecond, kHalfDay, kIfTime
    };
    Kind kind = kText;
    uint8_t width = 0;
    // kText: the bytes text_[at, at + size); kHalfDay: the morning text
    // there and the afternoon text at [at2, at2 + size2); a name: the
    // first of its 12 or 7 entries in names_; kIfTime: the number of
    // fields after it that are written only when the value has a time of
    // day.
    uint32_t at = 0, size = 0, at2 = 0, size2 = 0;
  };

  void Compile(std::string_view picture, int level, const TFormatSettings& settings);
  void AddText(std::string_view text);
  void AddField(Field::Kind kind, size_t width);
  template <size_t N>
  void AddName(Field::Kind kind, const std::array<std::string, N>& names);
  size_t AddHalfDay(std::string_view picture, size_t pos, const TFormatSettings& settings);
  void Write(std::string& out, const TDateTimeParts& parts) const;
  char* PutName(char* p, uint32_t name) const {
    const Name& n = names_[name];
    return std::copy(text_.data() + n.at, text_.data() + n.at + n.size, p);
  }

  std::string picture_;
  std::unique_ptr<const TFormatSettings> plain_settings_;  // only for the plain way
  std::vector<Field> fields_;
  std::string text_;
  struct Name {
    uint32_t at, size;  // in text_
  };
  std::vector<Name> names_;
  size_t merge_from_ = 0;     // the first field a text may still be joined to
  size_t bound_ = 0;          // the most bytes a value can take
  bool needs_weekday_ = false;
};

// Reads a date, a time or a date and a time written in the locale's short
// date and long time formats. Raises EConvertError when the text is not one.
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings = FormatSettings());

// A floating-point number in general format: up to 15 significant digits,
// no trailing zeros, the locale's decimal separator, exponent form only when
// the plain form would need more than 15 digits ("1E20", "1.5E-7").
std::string FloatToStr(double value, const TFormatSettings& settings = FormatSettings());
// FloatToStr appended to `out`.
void AppendFloatToStr(std::string& out, double value, const TFormatSettings& settings = FormatSettings());
// Reads a decimal number with the locale's decimal separator; blanks around
// it are allowed. Raises EConvertError.
double StrToFloat(std::string_view text, const TFormatSettings& settings = FormatSettings());
// Reads a 32-bit or 64-bit integer: decimal, or hexadecimal with "$" or
// "0x"; an optional sign; blanks around it are allowed. Raises
// EConvertError with the message "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
// As StrToInt, but answers `fallback` instead of raising.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// As StrToInt64; false (and *value untouched) for a text that is no number.
bool TryStrToInt64(std::string_view text, int64_t* value);

namespace plain {
// The general format of FloatToStr worked out from printf's 15-digit
// rounding alone: the way FloatToStr takes when the shortest digits of a
// value need more than 15 places (or when SHIFT_PLAIN_PATHS is defined).
std::string FloatToStr(double value, const TFormatSettings& settings);
}  // namespace plain

}  // namespace shift

#endif  // SHIFT_PLATFORM_DATETIME_H_
