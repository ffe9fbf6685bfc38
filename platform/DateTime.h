// Date-time values, the picture notation of the library and the locale
// formats (separators, short date and long time formats, month and day
// names, decimal separator), plus the value conversions that depend on them.
#ifndef SHIFT_PLATFORM_DATETIME_H_
#define SHIFT_PLATFORM_DATETIME_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

// Reads a date, a time or a date and a time written in the locale's short
// date and long time formats. Raises EConvertError when the text is not one.
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings = FormatSettings());

// A floating-point number in general format: up to 15 significant digits,
// no trailing zeros, the locale's decimal separator, exponent form only when
// the plain form would need more than 15 digits ("1E20", "1.5E-7").
std::string FloatToStr(double value, const TFormatSettings& settings = FormatSettings());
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

}  // namespace shift

#endif  // SHIFT_PLATFORM_DATETIME_H_
