/*
 * Checks the ini reader first on text held in memory, then on files below a temporary root, and
 * last through the settings functions that read such a file. The first two tests share one sample
 * text, so a change to a line of it can alter the results of both. The settings tests choose their
 * file through the environment variable SHIFT_SETTINGS_FILE, which belongs to the whole process,
 * so their fixture puts it back after each test.
 */
#include "platform/Profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Settings.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// Line ends are mixed on purpose, CR LF first and then bare LF, and one section comes twice in
// different case, so that lookups have to join the two parts.
const char kProfile[] =
    "; a comment line\r\n"
    "Orphan=before any section\r\n"
    "[Options]\r\n"
    "KeepLog=Y\r\n"
    "  AutoTrunc =  0x0  \r\n"
    "MaxLength=$10\n"
    "Neg=-5\n"
    "Empty=\n"
    "Quoted = \"  padded  \"\n"
    "Single='x'\n"
    "Mismatched=\"abc'\n"
    "Inner=a\"b\"c\n"
    "NoEquals\n"
    "Dup=first\n"
    "Dup=second\n"
    "[OPTIONS]\n"
    "Late=from the second section\n"
    "Dup=third\n"
    "[ Spaced Section ]\n"
    "Gbk=\xB0\xE0\xB4\xCE\n"
    "Eq=a=b\n";

TEST(ProfileTest, ReadingRules) {
  TIniFile ini = TIniFile::FromText(kProfile);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;  // null: absent
  } const kStrings[] = {
      {"options", "keeplog", "Y"},
      {"Options", "AUTOTRUNC", "0x0"},
      {"Options", "Empty", ""},
      {"Options", "Quoted", "  padded  "},
      {"Options", "Single", "x"},
      {"Options", "Mismatched", "\"abc'"},
      {"Options", "Inner", "a\"b\"c"},
      {"Options", "NoEquals", nullptr},
      {"Options", "Orphan", nullptr},
      {"Options", "Dup", "first"},
      {"Options", "Late", "from the second section"},
      {"spaced section", "GBK", "\xB0\xE0\xB4\xCE"},
      {"Spaced Section", "Eq", "a=b"},
      {"Missing", "KeepLog", nullptr},
  };
  // Existence and value are checked together because a value alone cannot tell an absent key from
  // an empty one: Empty exists and reads as "", while NoEquals does not exist and reads as the
  // default.
  for (const auto& c : kStrings) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.expected != nullptr);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected ? c.expected : "<default>");
  }
  EXPECT_TRUE(ini.SectionExists("options"));
  // A section is found by its whole name; the first word of "Spaced Section" is not enough.
  EXPECT_FALSE(ini.SectionExists("Spaced"));
}

TEST(ProfileTest, IntegersAndBooleans) {
  TIniFile ini = TIniFile::FromText(kProfile);
  // A leading $ marks hexadecimal: $10 is 1 * 16 + 0 = 16.
  EXPECT_EQ(ini.ReadInteger("Options", "MaxLength", 140), 16);
  EXPECT_EQ(ini.ReadInteger("Options", "Neg", 0), -5);
  // The default 9 differs from the expected 0, so a fallback could not pass for a parsed 0x0.
  EXPECT_EQ(ini.ReadInteger("Options", "AutoTrunc", 9), 0);
  // Not a number, empty or absent: the default.
  EXPECT_EQ(ini.ReadInteger("Options", "KeepLog", 3), 3);
  EXPECT_EQ(ini.ReadInteger("Options", "Empty", 7), 7);
  EXPECT_EQ(ini.ReadInteger("Options", "Nothing", 8), 8);
  // "KeepLog=Y" gives the default; "0x0" is false; any other number true.
  EXPECT_TRUE(ini.ReadBool("Options", "KeepLog", true));
  // The same key is read with both defaults, since one reading could not tell a returned default
  // from a parsed value.
  EXPECT_FALSE(ini.ReadBool("Options", "KeepLog", false));
  EXPECT_FALSE(ini.ReadBool("Options", "AutoTrunc", true));
  EXPECT_TRUE(ini.ReadBool("Options", "Neg", false));
}

TEST(ProfileTest, LongValuesAreCutAt2047BytesOnACharacterBoundary) {
  const std::string ascii(3000, 'a');
  // The two-byte character takes bytes 2047 and 2048. A plain cut at 2047 would keep its lead byte
  // alone, so the whole character goes and 2046 bytes remain.
  const std::string gbk = std::string(2046, 'a') + "\xB0\xE0" + "tail";
  TIniFile ini = TIniFile::FromText("[S]\nA=" + ascii + "\nB=" + gbk + "\n");
  EXPECT_EQ(ini.ReadString("S", "A", ""), std::string(2047, 'a'));
  EXPECT_EQ(ini.ReadString("S", "B", ""), std::string(2046, 'a'));
}

TEST(ProfileTest, FilesAreReadThroughTheEnvironment) {
  test::TestEnv env;
  TIniFile ini(env.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=1\n"));
  EXPECT_TRUE(ini.Loaded());
  EXPECT_TRUE(ini.ReadBool("Options", "KeepLog", false));
  TIniFile missing(env.Root() + "nothing.ini");
  EXPECT_FALSE(missing.Loaded());
  // A file that did not load still answers readings, with the caller's default.
  EXPECT_EQ(missing.ReadString("Options", "KeepLog", "dflt"), "dflt");
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SHIFT_SETTINGS_FILE");
    // Kept apart from the text so that TearDown can tell a variable that was unset from one set to
    // "".
    had_old_ = old != nullptr;
    // Copied, because the pointer from getenv may no longer be valid once a test calls setenv or
    // unsetenv.
    if (had_old_) old_ = old;
  }
  void TearDown() override {
    if (had_old_)
      setenv("SHIFT_SETTINGS_FILE", old_.c_str(), 1);
    else
      unsetenv("SHIFT_SETTINGS_FILE");
  }
  test::TestEnv env_;
  bool had_old_ = false;
  std::string old_;
};

TEST_F(SettingsTest, InstallationKeyAndLocaleComeFromTheSettingsFile) {
  // Cleared first, so that the built-in name shows whatever the caller's environment holds.
  unsetenv("SHIFT_SETTINGS_FILE");
  EXPECT_EQ(SettingsFileName(), "/etc/shift/settings.ini");

  const std::string path = env_.WriteFile(
      "etc/settings.ini",
      "[software\\kvt\\tarvell]\n"
      "ClientPath=/opt/gateway\n"
      "[Locale]\n"
      "DateSeparator=-\n"
      "TimeSeparator=\".\"\n"
      "ShortDateFormat=dd/mm/yyyy\n"
      "DecimalSeparator=,\n"
      "ShortMonthNames=1,2,3,4,5,6,7,8,9,10,11, 12 \n"
      "LongDayNames=too,few,names\n");
  setenv("SHIFT_SETTINGS_FILE", path.c_str(), 1);
  EXPECT_EQ(SettingsFileName(), path);
  EXPECT_EQ(ReadSettingString(kInstallationKey, "ClientPath"), "/opt/gateway");
  EXPECT_EQ(ReadSettingString(kInstallationKey, "ServerPath"), "");

  TFormatSettings s = LoadFormatSettings();
  EXPECT_EQ(s.DateSeparator, "-");
  EXPECT_EQ(s.TimeSeparator, ".");
  EXPECT_EQ(s.ShortDateFormat, "dd/mm/yyyy");
  EXPECT_EQ(s.LongTimeFormat, TFormatSettings().LongTimeFormat);
  EXPECT_EQ(s.DecimalSeparator, ',');
  // The array counts from 0, so index 2 is the third name, March.
  EXPECT_EQ(s.ShortMonthNames[2], "3");
  EXPECT_EQ(s.ShortMonthNames[11], "12");
  // Three names cannot fill a week, and the list's first name, "too", does not replace the
  // default.
  EXPECT_EQ(s.LongDayNames[0], "Sunday");
  // The "/" in the date format stands for DateSeparator, so dd/mm/yyyy gives 01-03-2004; the time
  // parts are joined by TimeSeparator, here a dot.
  EXPECT_EQ(FormatDateTime("c", test::kMarch1st2004, s), "01-03-2004 8.05.09");

  // A settings file that disappears: nothing recorded, default formats.
  setenv("SHIFT_SETTINGS_FILE", (env_.Root() + "gone.ini").c_str(), 1);
  EXPECT_EQ(ReadSettingString(kInstallationKey, "ClientPath"), "");
  EXPECT_EQ(LoadFormatSettings().DateSeparator, "/");
}

// The file changes between readings, each time within the same second and
// often to the same size: every reading sees the file as it is then.
TEST_F(SettingsTest, EveryReadingSeesTheFileAsItIsThen) {
  const std::string path = env_.Root() + "settings.ini";
  setenv("SHIFT_SETTINGS_FILE", path.c_str(), 1);
  struct Step {
    const char* what;
    const char* text;  // null: no file; "/": a folder in its place
    const char* client_path;
  };
  const Step steps[] = {
      {"written", "[Software\\KVT\\Tarvell]\nClientPath=/a\n", "/a"},
      {"changed, same size", "[Software\\KVT\\Tarvell]\nClientPath=/b\n", "/b"},
      {"written again unchanged", "[Software\\KVT\\Tarvell]\nClientPath=/b\n", "/b"},
      {"removed", nullptr, ""},
      {"written anew", "[Software\\KVT\\Tarvell]\nClientPath=/c\n", "/c"},
      {"a folder in its place", "/", ""},
      {"a file again", "[Software\\KVT\\Tarvell]\nClientPath=/c\n", "/c"},
      {"another key", "[Software\\KVT\\Tarvell]\nServerPath=/c\n", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Clears a file or a folder left by the step before, and does nothing when the path is already
    // gone; a folder left there would keep the next file from being written.
    std::filesystem::remove_all(path);
    // Null is tested first because a std::string cannot be built from a null pointer.
    if (step.text != nullptr && std::string(step.text) == "/")
      std::filesystem::create_directory(path);
    else if (step.text != nullptr)
      env_.WriteFile("settings.ini", step.text);
    EXPECT_EQ(ReadSettingString(kInstallationKey, "ClientPath"), step.client_path);
    // Nothing changed since the reading above, so a repeated reading must give the same answer.
    EXPECT_EQ(ReadSettingString(kInstallationKey, "ClientPath"), step.client_path);
  }
}

}  // namespace
}  // namespace shift
