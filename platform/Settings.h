// The deployment's settings file, which stands in for the host's registry
// key "Software\KVT\Tarvell" and for the system's locale settings.
//
// The file is an initialisation file (platform/Profile.h). Its path is the
// environment variable SHIFT_SETTINGS_FILE when that is set and not empty,
// else /etc/shift/settings.ini. A missing file means: no installation folder
// recorded, default locale formats.
//
//   [Software\KVT\Tarvell]
//   ClientPath=/opt/gateway        ; the host's installation folder
//   ServerPath=/srv/gateway        ; used when ClientPath is absent or empty
//
//   [Locale]                       ; every key optional
//   DateSeparator=-
//   TimeSeparator=:
//   ShortDateFormat=yyyy-mm-dd
//   LongTimeFormat=hh:nn:ss
//   DecimalSeparator=.             ; exactly one character
//   TimeAMString=AM
//   TimePMString=PM
//   ShortMonthNames=Jan,Feb,...    ; exactly 12 names separated by ","
//   LongMonthNames=January,...     ; exactly 12 names
//   ShortDayNames=Sun,Mon,...      ; exactly 7 names, Sunday first
//   LongDayNames=Sunday,...        ; exactly 7 names, Sunday first
//
// A key that is present replaces the default, even with an empty value
// (write DateSeparator=" " for a blank); a name list of the wrong length or
// a decimal separator that is not one character is ignored.
#ifndef SHIFT_PLATFORM_SETTINGS_H_
#define SHIFT_PLATFORM_SETTINGS_H_

#include <string>

#include "platform/DateTime.h"

namespace shift {

class TIniFile;

// The section that holds what the host records under its registry key.
inline constexpr const char kInstallationKey[] = "Software\\KVT\\Tarvell";
inline constexpr const char kLocaleSection[] = "Locale";
inline constexpr const char kDefaultSettingsFile[] = "/etc/shift/settings.ini";

// The path of the settings file in use (read anew at every call).
std::string SettingsFileName();

// The string value `name` of the section `section` of the settings file;
// empty text when the file, the section or the value is absent. A changed
// file takes effect at once: the file is read again whenever its identity,
// size or modification time differ from the last reading (and while it was
// modified within the last seconds), and only then.
std::string ReadSettingString(const std::string& section, const std::string& name);

// The locale formats: the defaults of TFormatSettings, overridden by the
// [Locale] section of `ini`.
TFormatSettings LocaleFromIni(const TIniFile& ini);
// The locale formats of the settings file in use. FormatSettings() starts
// with this record.
TFormatSettings LoadFormatSettings();

}  // namespace shift

#endif  // SHIFT_PLATFORM_SETTINGS_H_
