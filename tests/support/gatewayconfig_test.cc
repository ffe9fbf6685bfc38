/*
 * Loads small ini files into TGatewayConfig and checks its defaults, value rules, reload behaviour
 * and budget ranges, then the password scrambling and the decoding of passwords inside connection
 * strings. The fixture points the settings variable at a file that is not there, so refused values
 * and unreadable passwords are reported in a file under the test's tmp folder, where tests read
 * them back. The global GatewayConfig is shared by the process, and the test that loads into it
 * puts the old values back.
 */
#include "support/GatewayConfigU.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Profile.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// Keeps the process-wide settings variable and locale formats as they were for whatever runs next;
// old_settings_ counts only while had_settings_ is true.
class GatewayConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::SetSystemCodePage("GBK");
    const char* old = std::getenv("SHIFT_SETTINGS_FILE");
    had_settings_ = old != nullptr;
    if (had_settings_) old_settings_ = old;
    // No installation recorded: reports go to the test's temporary folder.
    setenv("SHIFT_SETTINGS_FILE", (env_.Root() + "no-settings.ini").c_str(), 1);
    saved_locale_ = FormatSettings();
    FormatSettings() = TFormatSettings();
  }
  void TearDown() override {
    FormatSettings() = saved_locale_;
    if (had_settings_)
      setenv("SHIFT_SETTINGS_FILE", old_settings_.c_str(), 1);
    else
      unsetenv("SHIFT_SETTINGS_FILE");
  }
  test::TestEnv env_;
  bool had_settings_ = false;
  std::string old_settings_;
  TFormatSettings saved_locale_;
};

TEST_F(GatewayConfigTest, MissingKeysTakeTheirDefaults) {
  TGatewayConfig config;
  config.LoadFromFile(env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=0\n"));
  // KeepLog defaults to true, so false here proves that the one given key was read.
  EXPECT_FALSE(config.KeepLog);
  EXPECT_TRUE(config.AutoTrunc);
  EXPECT_EQ(config.HelpFile, "VostrelHelp.pdf");
  EXPECT_EQ(config.Provider, "");
  EXPECT_EQ(config.ServiceName, "127.0.0.1");
  EXPECT_EQ(config.Baud, "9600");
  EXPECT_EQ(config.Port, "COM1");
  EXPECT_EQ(config.DeleteGetBoxNum, "10000");
  EXPECT_EQ(config.DeleteSendBoxNum, "10000");
  EXPECT_EQ(config.MaxLength, 140);
  EXPECT_EQ(config.DeleteSendBoxNumType, 0);
  EXPECT_FALSE(config.UseMsg || config.DeleteSendBox || config.DeleteGetBox || config.UseMail);
}

TEST_F(GatewayConfigTest, ValuesFollowTheProfileRules) {
  TGatewayConfig config;
  // Section names match in any letter case, outer quotes and surrounding blanks are dropped, and
  // $10 and 0x1F are read as hexadecimal 16 and 31. For a flag a number other than zero means
  // true, here 2 and -1.
  config.LoadFromFile(env_.WriteFile("GatewayConfig.ini",
                                     "[options]\n"
                                     "KeepLog=Y\n"
                                     "AutoTrunc=0x0\n"
                                     "[Connection]\n"
                                     "Provider=\"Provider=SQLOLEDB.1;Password=B0986C;User ID=sa\"\n"
                                     "[com server]\n"
                                     "ServiceName = 10.0.0.5 \n"
                                     "[MobileMsgSetting]\n"
                                     "MaxLength=$10\n"
                                     "UseMsg=2\n"
                                     "DeleteGetBoxNumType=0x1F\n"
                                     "DeleteGetBoxNum=abc\n"
                                     "[MailSetting]\n"
                                     "UseMail=-1\n"));
  EXPECT_TRUE(config.KeepLog);  // "Y" is no number: the default
  EXPECT_FALSE(config.AutoTrunc);
  EXPECT_EQ(config.Provider, "Provider=SQLOLEDB.1;Password=B0986C;User ID=sa");
  EXPECT_EQ(config.ServiceName, "10.0.0.5");
  EXPECT_EQ(config.MaxLength, 16);
  EXPECT_TRUE(config.UseMsg);
  EXPECT_EQ(config.DeleteGetBoxNumType, 31);
  // A text field although it looks like a number, so abc is taken as it stands.
  EXPECT_EQ(config.DeleteGetBoxNum, "abc");
  EXPECT_TRUE(config.UseMail);
}

TEST_F(GatewayConfigTest, ReloadOverwritesEveryFieldAndAMissingFileNone) {
  TGatewayConfig config;
  // The file does not exist yet: the fields keep their constructed values, false, 0 and empty, and
  // not the defaults 140 and COM1 of an existing file that lacks the keys.
  config.LoadFromFile(env_.Root() + "GatewayConfig.ini");
  EXPECT_FALSE(config.KeepLog);
  EXPECT_FALSE(config.AutoTrunc);
  EXPECT_EQ(config.MaxLength, 0);
  EXPECT_EQ(config.Port, "");

  const std::string file =
      env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=0\n[MobileMsgSetting]\nPort=COM3\n");
  config.LoadFromFile(file);
  EXPECT_FALSE(config.KeepLog);
  EXPECT_EQ(config.Port, "COM3");
  // A changed file is read anew; keys that went away take their defaults.
  env_.WriteFile("GatewayConfig.ini", "[Options]\nHelpFile=x.pdf\n");
  config.LoadFromFile(file);
  EXPECT_TRUE(config.KeepLog);
  EXPECT_EQ(config.Port, "COM1");
  EXPECT_EQ(config.HelpFile, "x.pdf");
  // A file that has disappeared leaves the last values.
  std::remove(file.c_str());
  // Set by hand to differ from the default true, so a load that applied defaults would be noticed.
  config.KeepLog = false;
  config.LoadFromFile(file);
  EXPECT_FALSE(config.KeepLog);
  EXPECT_EQ(config.HelpFile, "x.pdf");
  config.ReadFromIni(nullptr);
  EXPECT_EQ(config.HelpFile, "x.pdf");

  ASSERT_NE(GatewayConfig, nullptr);
  // Copied whole and assigned back at the end because the object outlives this test.
  const TGatewayConfig saved = *GatewayConfig;
  GatewayConfig->LoadFromFile(env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=0\n"));
  EXPECT_FALSE(GatewayConfig->KeepLog);
  *GatewayConfig = saved;
}

TEST_F(GatewayConfigTest, PasswordScrambler) {
  EXPECT_EQ(EncodePassword("abc"), "B0986C");
  // Two hex digits of either case stand for one character. An odd last digit is ignored, so
  // B0986C7 reads like B0986C and a lone B gives nothing.
  struct Case {
    const char* scrambled;
    const char* plain;
  } const kCases[] = {
      {"B0986C", "abc"}, {"b0986c", "abc"}, {"B0986C7", "abc"}, {"", ""}, {"B", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodePassword(c.scrambled), c.plain) << c.scrambled;
  // The empty password is stored as the scrambled marker.
  EXPECT_EQ(EncodePassword(""), EncodePassword("VK_Say_NoPassWord_ThePassWordIsEmpty"));
  EXPECT_EQ(DecodePassword(EncodePassword("")), "");
  // Every byte value at every rotation comes back.
  std::string all;
  // Counting starts at 1, so the zero byte is left out; the 255 characters become 510 digits.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(EncodePassword(all).size(), 2 * all.size());
  EXPECT_EQ(DecodePassword(EncodePassword(all)), all);
  EXPECT_EQ(env_.ReadFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log"), "");
}

TEST_F(GatewayConfigTest, UnreadablePasswordIsReportedNotRaised) {
  // G is no hex digit, so the pair 6G fails to convert; the caller gets a marker text in place of
  // the password and no exception.
  EXPECT_EQ(DecodePassword("B0986G"), "VK_Say_Password_Error");
  const std::string ts = "[2004/3/1 8:05:09] ";
  const std::string hyphens(34, '-');
  EXPECT_EQ(env_.ReadFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log"),
            ts + hyphens + " on " + EncodePassword("DecodeSQLSa") + " " + hyphens + "\r\n" +
                ts + codepage::Local("讯息信息:") + "\r\n" +
                ts + "Exception is EConvertError\r\nMessage 01: '$6G' is not a valid integer value\r\n" +
                ts + "ErrorMessage Count: 1\r\n" +
                ts + "Programer Message: " + codepage::Local("解析 Sa 时发生错误!") + "\r\n");
}

TEST_F(GatewayConfigTest, DecodeConnectionPassword) {
  const std::string secret = EncodePassword("s3cret");
  // Items are split at semicolons and each is written back with one, so the result ends in a
  // semicolon even when the input did not. The key matches in any letter case and comes out as
  // Password; an empty password drops the item. A blank before the key keeps it from matching, and
  // the value stays scrambled.
  struct Case {
    std::string conn, result;
  } const kCases[] = {
      {"Provider=SQLOLEDB.1;Password=" + secret + ";User ID=sa",
       "Provider=SQLOLEDB.1;Password=s3cret;User ID=sa;"},
      {"password=" + secret + ";A=1", "Password=s3cret;A=1;"},
      {"A=1;Password=" + EncodePassword("") + ";B=2", "A=1;B=2;"},
      {"A=1;B=2", "A=1;B=2;"},
      {" A=1 ; Password=" + secret, "A=1 ; Password=" + secret + ";"},
      {"A=1;Password=ZZ", "A=1;Password=VK_Say_Password_Error;"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeConnectionPassword(c.conn), c.result) << c.conn;
}

}  // namespace
}  // namespace shift

namespace shift {
namespace {

// Every budget of [Options] is read as a 64-bit number within its range;
// outside it, negative included, the default applies and the exception
// report says which key was refused.
TEST_F(GatewayConfigTest, BudgetsOutsideTheirRangeTakeTheDefault) {
  // One of the two member pointers is set and the other null, which lets a single table cover
  // 64-bit and 32-bit fields.
  struct Case {
    const char* line;
    int64_t TGatewayConfig::*field64;
    int32_t TGatewayConfig::*field32;
    int64_t expected;
    bool reported;
  };
  // Refused and unreadable values differ: -5 or $7FFFFFFF is a number out of range and is
  // reported, while abc and the long run of nines, too large for 64 bits, take the default without
  // a word. Zero is allowed for CommandTimeout but not for MaxRequestBytes or MaxTempBytes.
  const Case kCases[] = {
      {"CommandTimeout=-5", nullptr, &TGatewayConfig::CommandTimeout, 30, true},
      {"CommandTimeout=$FFFFFFFF", nullptr, &TGatewayConfig::CommandTimeout, 30, true},
      {"CommandTimeout=$7FFFFFFF", nullptr, &TGatewayConfig::CommandTimeout, 30, true},
      {"CommandTimeout=0", nullptr, &TGatewayConfig::CommandTimeout, 0, false},
      {"CommandTimeout=86400", nullptr, &TGatewayConfig::CommandTimeout, 86400, false},
      {"CommandTimeout=abc", nullptr, &TGatewayConfig::CommandTimeout, 30, false},
      {"MaxRequestBytes=3000000000", &TGatewayConfig::MaxRequestBytes, nullptr, 16 << 20, true},
      {"MaxRequestBytes=0", &TGatewayConfig::MaxRequestBytes, nullptr, 16 << 20, true},
      {"MaxRequestBytes=1073741824", &TGatewayConfig::MaxRequestBytes, nullptr, 1073741824, false},
      {"MaxElements=-1", nullptr, &TGatewayConfig::MaxElements, 2000000, true},
      {"MaxAttributes=$FFFFFFFFFFFFFFFF", nullptr, &TGatewayConfig::MaxAttributes, 1000, true},
      {"MaxSections=5", nullptr, &TGatewayConfig::MaxSections, 5, false},
      {"MaxResponseBytes=67108864", &TGatewayConfig::MaxResponseBytes, nullptr, 67108864, false},
      {"MaxResponseBytes=-1", &TGatewayConfig::MaxResponseBytes, nullptr, int64_t{256} << 20, true},
      {"MaxTempBytes=99999999999999999999", &TGatewayConfig::MaxTempBytes, nullptr, int64_t{256} << 20, false},
      {"MaxTempBytes=0", &TGatewayConfig::MaxTempBytes, nullptr, int64_t{256} << 20, true},
  };
  auto report = [&] { return env_.ReadFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log"); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The report grows from case to case, so what this load added is the part beyond the earlier
    // length.
    const std::string before = report();
    TGatewayConfig config;
    config.LoadFromFile(env_.WriteFile("GatewayConfig.ini", std::string("[Options]\n") + c.line + "\n"));
    EXPECT_EQ(c.field64 != nullptr ? config.*c.field64 : config.*c.field32, c.expected);
    const std::string added = report().substr(before.size());
    const std::string key(c.line, std::string_view(c.line).find('='));
    if (c.reported)
      EXPECT_NE(added.find("[Options] " + key), std::string::npos) << added;
    else
      EXPECT_EQ(added, "");
  }
}

}  // namespace
}  // namespace shift
