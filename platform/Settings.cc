#include "platform/Settings.h"

#include <cstdlib>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Profile.h"

namespace shift {
namespace {

// The names of a ","-separated list; false unless there are exactly N.
template <size_t N>
bool ReadNames(const TIniFile& ini, const char* key, std::array<std::string, N>* names) {
  if (!ini.ValueExists(kLocaleSection, key)) return false;
  const std::string text = ini.ReadString(kLocaleSection, key, "");
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = codepage::Find(text, ",", start);
    size_t end = comma == std::string::npos ? text.size() : comma;
    std::string item = text.substr(start, end - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (items.size() != N) return false;
  for (size_t i = 0; i < N; ++i) (*names)[i] = items[i];
  return true;
}

void ReadText(const TIniFile& ini, const char* key, std::string* value) {
  if (ini.ValueExists(kLocaleSection, key)) *value = ini.ReadString(kLocaleSection, key, "");
}

}  // namespace

std::string SettingsFileName() {
  const char* path = std::getenv("SHIFT_SETTINGS_FILE");
  return (path != nullptr && *path != '\0') ? std::string(path) : std::string(kDefaultSettingsFile);
}

std::string ReadSettingString(const std::string& section, const std::string& name) {
  TIniFile ini(SettingsFileName());
  return ini.ReadString(section, name, "");
}

TFormatSettings LocaleFromIni(const TIniFile& ini) {
  TFormatSettings s;
  ReadText(ini, "DateSeparator", &s.DateSeparator);
  ReadText(ini, "TimeSeparator", &s.TimeSeparator);
  ReadText(ini, "ShortDateFormat", &s.ShortDateFormat);
  ReadText(ini, "LongTimeFormat", &s.LongTimeFormat);
  ReadText(ini, "TimeAMString", &s.TimeAMString);
  ReadText(ini, "TimePMString", &s.TimePMString);
  std::string decimal = ini.ReadString(kLocaleSection, "DecimalSeparator", "");
  if (decimal.size() == 1) s.DecimalSeparator = decimal[0];
  ReadNames(ini, "ShortMonthNames", &s.ShortMonthNames);
  ReadNames(ini, "LongMonthNames", &s.LongMonthNames);
  ReadNames(ini, "ShortDayNames", &s.ShortDayNames);
  ReadNames(ini, "LongDayNames", &s.LongDayNames);
  return s;
}

TFormatSettings LoadFormatSettings() { return LocaleFromIni(TIniFile(SettingsFileName())); }

}  // namespace shift
