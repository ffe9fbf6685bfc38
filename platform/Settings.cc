#include "platform/Settings.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Env.h"
#include "platform/FastPath.h"
#include "platform/Profile.h"
#include "platform/ThreadAnnotations.h"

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
    // An item of blanks alone becomes an empty name and still counts.
    items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Names are copied only after the count fits, so a refused list leaves the defaults whole. A
  // trailing comma adds an empty item: seven day names and a final "," make eight and are refused.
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

namespace {

// The settings file as last read, with what identified its contents then.
// The file is read again when its identity, size or modification time has
// changed, and always while that time is so recent that a change within
// the file system's clock tick could hide behind it.
struct KeptSettings {
  Mutex mutex;
  std::string path SHIFT_GUARDED_BY(mutex);
  bool valid SHIFT_GUARDED_BY(mutex) = false;
  dev_t device SHIFT_GUARDED_BY(mutex) = 0;
  ino_t inode SHIFT_GUARDED_BY(mutex) = 0;
  off_t size SHIFT_GUARDED_BY(mutex) = 0;
  struct timespec modified SHIFT_GUARDED_BY(mutex) = {};
  std::shared_ptr<const TIniFile> ini SHIFT_GUARDED_BY(mutex);
  // The text `ini` was parsed from (read: the file could be read).
  bool read SHIFT_GUARDED_BY(mutex) = false;
  std::string text SHIFT_GUARDED_BY(mutex);

  // Remembers the file the profile now in `ini` was read from.
  void Remember(const std::string& file, bool exists, const struct stat& st) SHIFT_REQUIRES(mutex) {
    valid = exists;
    path = file;
    if (!exists) return;
    device = st.st_dev;
    inode = st.st_ino;
    size = st.st_size;
    modified = st.st_mtim;
  }
};

KeptSettings& Kept() {
  static KeptSettings* kept = new KeptSettings();  // never destroyed: used until unload
  return *kept;
}

std::shared_ptr<const TIniFile> CurrentSettings() {
  const std::string path = SettingsFileName();
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  KeptSettings& kept = Kept();
  {
    MutexLock<Mutex> lock(kept.mutex);
    bool same = kept.valid && exists && kept.path == path && kept.device == st.st_dev &&
                kept.inode == st.st_ino && kept.size == st.st_size &&
                kept.modified.tv_sec == st.st_mtim.tv_sec && kept.modified.tv_nsec == st.st_mtim.tv_nsec;
    if (same) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      same = now.tv_sec - st.st_mtim.tv_sec > 2;
    }
    if (same) return kept.ini;
  }
  // Read without the lock: a file that is refused is reported, and the
  // report reads the settings itself.
  if (SHIFT_FAST(SettingsTextKept)) {
    // The same text read again (while the file is new, at every reading)
    // gives the same profile: the kept one goes on without a parse.
    std::string text;
    const bool read = Env::Default()->ReadFile(path, &text);
    MutexLock<Mutex> lock(kept.mutex);
    const bool same_text = kept.ini != nullptr && kept.path == path && kept.read && read && kept.text == text;
    kept.Remember(path, exists, st);
    if (!same_text) {
      kept.ini = std::make_shared<const TIniFile>(TIniFile::FromText(read ? text : std::string_view()));
      kept.read = read;
      kept.text = std::move(text);
    }
    return kept.ini;
  }
  auto ini = std::make_shared<const TIniFile>(path);
  MutexLock<Mutex> lock(kept.mutex);
  kept.Remember(path, exists, st);
  kept.ini = ini;
  return ini;
}

}  // namespace

std::string ReadSettingString(const std::string& section, const std::string& name) {
  return CurrentSettings()->ReadString(section, name, "");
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
  // An absent key gives a size of 0 and so leaves the default.
  if (decimal.size() == 1) s.DecimalSeparator = decimal[0];
  // The result can be ignored because a false return has changed nothing.
  ReadNames(ini, "ShortMonthNames", &s.ShortMonthNames);
  ReadNames(ini, "LongMonthNames", &s.LongMonthNames);
  ReadNames(ini, "ShortDayNames", &s.ShortDayNames);
  ReadNames(ini, "LongDayNames", &s.LongDayNames);
  return s;
}

TFormatSettings LoadFormatSettings() { return LocaleFromIni(TIniFile(SettingsFileName())); }

}  // namespace shift
