/*
 * Drives the alert log, the report lines and the exception reports, then reads the written files
 * back and compares them byte for byte. A test steers the output by writing install paths into the
 * settings file its fixture names. With an install path the text lands in that path's Log folder;
 * without one WriteAlertLog falls back to bin/Log and the report to a folder under tmp. The
 * expected stamps rest on a test clock standing at 2004-03-01 08:05:09.123, which a test can move
 * with SetNow.
 */
#include "support/AlertLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// Every test sees a settings file of its own below the test root (absent
// until a test writes it) and the default locale formats.
class AlertLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::SetSystemCodePage("GBK");
    const char* old = std::getenv("SHIFT_SETTINGS_FILE");
    // The text is copied at once because a later setenv may invalidate the pointer getenv
    // returned.
    if (old != nullptr) old_settings_ = old;
    had_settings_ = old != nullptr;
    settings_ = env_.Root() + "etc/settings.ini";
    setenv("SHIFT_SETTINGS_FILE", settings_.c_str(), 1);
    saved_locale_ = FormatSettings();
    FormatSettings() = TFormatSettings();
  }
  // A variable that was absent before is removed again instead of being set to an empty text,
  // which getenv would report as present.
  void TearDown() override {
    FormatSettings() = saved_locale_;
    if (had_settings_)
      setenv("SHIFT_SETTINGS_FILE", old_settings_.c_str(), 1);
    else
      unsetenv("SHIFT_SETTINGS_FILE");
  }
  // The file is written anew with both keys, so an empty argument leaves the key there with an
  // empty value; that differs from the absent file a test starts with.
  void SetInstallPaths(const std::string& client, const std::string& server) {
    env_.WriteFile("etc/settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + client +
                                           "\nServerPath=" + server + "\n");
  }
  // The report of the day in the temporary folder.
  std::string Report() { return env_.ReadFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log"); }

  test::TestEnv env_;
  std::string settings_;
  bool had_settings_ = false;
  std::string old_settings_;
  TFormatSettings saved_locale_;
};

TEST_F(AlertLogTest, InstallPathPrefersClientPath) {
  EXPECT_EQ(ReadInstallPath(), "");
  SetInstallPaths("/opt/client", "/opt/server");
  EXPECT_EQ(ReadInstallPath(), "/opt/client");
  SetInstallPaths("", "/opt/server");
  EXPECT_EQ(ReadInstallPath(), "/opt/server");
}

TEST_F(AlertLogTest, AlertLogFileNamesFollowThePeriod) {
  SetInstallPaths(env_.Root() + "gw", "");
  // The capitals M and Y shorten the date to 200403 and 2004; their small letters and the empty
  // period give the daily name. A program name with a dot, my.app, gets no .log ending.
  struct Case {
    const char* name;
    const char* period;
    const char* file;
  } const kCases[] = {
      {"ProgramList", "D", "gw/Log/Alert_ProgramList_20040301.log"},
      {"ProgramList", "M", "gw/Log/Alert_ProgramList_200403.log"},
      {"ProgramList", "Y", "gw/Log/Alert_ProgramList_2004.log"},
      {"ProgramList", "m", "gw/Log/Alert_ProgramList_20040301.log"},
      {"ProgramList", "y", "gw/Log/Alert_ProgramList_20040301.log"},
      {"ProgramList", "", "gw/Log/Alert_ProgramList_20040301.log"},
      {"my.app", "D", "gw/Log/Alert_my.app_20040301"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.period);
    // Four of the cases share the daily ProgramList file, so the earlier content is read first;
    // the comparison then also shows that a line is appended.
    std::string before = env_.ReadFile(c.file);
    EXPECT_TRUE(WriteAlertLog(c.name, " Database :DEMO", c.period));
    EXPECT_EQ(env_.ReadFile(c.file), before + "[2004/03/01 08:05:09:123]  Database :DEMO\r\n");
  }
}

TEST_F(AlertLogTest, AlertLogUsesTheLocaleSeparatorsAndTheHostFolder) {
  // Nothing recorded: the host program's folder.
  FormatSettings().DateSeparator = "-";
  // The time separator also stands before the milliseconds, which turns 08:05:09:123 into
  // 08.05.09.123.
  FormatSettings().TimeSeparator = ".";
  EXPECT_TRUE(WriteAlertLog("ProgramList", "x", "D"));
  EXPECT_TRUE(WriteAlertLog("ProgramList", "y", "D"));
  EXPECT_EQ(env_.ReadFile("bin/Log/Alert_ProgramList_20040301.log"),
            "[2004-03-01 08.05.09.123] x\r\n[2004-03-01 08.05.09.123] y\r\n");
  // The server path when the client path is empty.
  SetInstallPaths("", env_.Root() + "srv");
  EXPECT_TRUE(WriteAlertLog("ProgramList", "z", "D"));
  EXPECT_TRUE(env_.Exists("srv/Log/Alert_ProgramList_20040301.log"));
}

TEST_F(AlertLogTest, AlertLogFailures) {
  // A file that cannot be opened: false.
  SetInstallPaths(env_.Root() + "gw", "");
  // A file below the log's own name turns that name into a directory, which cannot be opened for
  // writing whatever rights the user has.
  env_.WriteFile("gw/Log/Alert_ProgramList_20040301.log/blocker", "");
  EXPECT_FALSE(WriteAlertLog("ProgramList", "x", "D"));
  // A log folder that cannot be created passes the error on.
  env_.WriteFile("plain-file", "");
  SetInstallPaths(env_.Root() + "plain-file/gw", "");
  EXPECT_THROW(WriteAlertLog("ProgramList", "x", "D"), EOSError);
}

TEST_F(AlertLogTest, ReportLinesGoToTheTemporaryFolderWithoutAnInstallPath) {
  EXPECT_TRUE(WriteReportLine("first"));
  env_.SetNow(EncodeDateTime(2004, 3, 1));
  EXPECT_TRUE(WriteReportLine("at midnight"));
  // Report stamps leave month, day and hour unpadded, unlike the alert log's, and drop the time at
  // exactly midnight; the file name keeps its padded 20040301.
  EXPECT_EQ(Report(), "[2004/3/1 8:05:09] first\r\n[2004/3/1] at midnight\r\n");

  SetInstallPaths(env_.Root() + "gw/", "");
  EXPECT_TRUE(WriteReportLine("installed"));
  EXPECT_EQ(env_.ReadFile("gw/Log/Alert_MerovanGenerator_20040301.log"), "[2004/3/1] installed\r\n");

  // A folder that cannot be created loses the line, silently.
  env_.WriteFile("plain-file", "");
  SetInstallPaths(env_.Root() + "plain-file", "");
  EXPECT_FALSE(WriteReportLine("lost"));
}

// The report's lines with their time stamps taken off.
std::string Body(const std::string& report) {
  std::string out;
  size_t pos = 0;
  const std::string stamp = "[2004/3/1 8:05:09] ";
  while (pos < report.size()) {
    size_t eol = report.find("\r\n", pos);
    std::string line = report.substr(pos, eol - pos);
    // Exactly this stamp is removed, so a line with another time stays visible as a difference. A
    // line without a stamp, such as one that continues a message, is kept as it is.
    if (line.compare(0, stamp.size(), stamp) == 0) line.erase(0, stamp.size());
    out += line + "\n";
    pos = eol + 2;
  }
  return out;
}

// A type the report has no name for: it adds only constructors to Exception, and the report is
// expected to call it Exception.
class ECustomError : public Exception {
 public:
  using Exception::Exception;
};

TEST_F(AlertLogTest, ExceptionReportKinds) {
  const std::string kHeading = "---------------------------------- on T ----------------------------------\n";
  const std::string kInfo = codepage::Local("讯息信息:") + "\n";
  // Two diagnostics must give two numbered lines and a count of 2, while the exception's own text,
  // failed, is left out. Without diagnostics the plain form with the class name is used.
  const EDatabaseError db("failed", {{208, "Invalid object name 'X'."}, {16945, "cursor"}});
  const EDatabaseError db_plain("no driver diagnostics");
  const EOSError os("Permission denied", 13);
  const EInOutError io("Disk full", 28);
  const EConvertError convert("'$6G' is not a valid integer value");
  const ECustomError custom("custom");
  const std::runtime_error runtime("runtime");
  struct Case {
    const std::exception* error;
    std::string lines;
  } const kCases[] = {
      {&db,
       "EDBEngineError Error 01: Code: 208, Message: Invalid object name 'X'.\n"
       "EDBEngineError Error 02: Code: 16945, Message: cursor\n"
       "ErrorMessage Count: 2\n"},
      {&db_plain, "Exception is EDatabaseError\nMessage 01: no driver diagnostics\nErrorMessage Count: 1\n"},
      {&os, "EWin32Error Error 01: Code: 13, Message: Permission denied\nErrorMessage Count: 1\n"},
      {&io, "EInOutError Error 01: Code: 28, Message: Disk full\nErrorMessage Count: 1\n"},
      {&convert,
       "Exception is EConvertError\nMessage 01: '$6G' is not a valid integer value\n"
       "ErrorMessage Count: 1\n"},
      {&custom, "Exception is Exception\nMessage 01: custom\nErrorMessage Count: 1\n"},
      {&runtime, "Exception is std::runtime_error\nMessage 01: runtime\nErrorMessage Count: 1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lines);
    env_.WriteFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log", "");
    WriteExceptionReport(c.error, "T", "why");
    EXPECT_EQ(Body(Report()), kHeading + kInfo + c.lines + "Programer Message: why\n");
  }
}

TEST_F(AlertLogTest, ExceptionReportHeadingAndWorkedExample) {
  // With no exception and with blank title and message only the heading remains: 68 hyphens, the
  // two runs of 34 joined.
  WriteExceptionReport(nullptr, " \t", " ");
  EXPECT_EQ(Report(), "[2004/3/1 8:05:09] " + std::string(68, '-') + "\r\n");

  env_.WriteFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log", "");
  const EConvertError error("'$6G' is not a valid integer value");
  WriteExceptionReport(&error, " Title ", codepage::Local("解析 Sa 时发生错误!"));
  const std::string ts = "[2004/3/1 8:05:09] ";
  // The title is not trimmed, hence two blanks on each side. The Chinese text is given as GBK
  // bytes so that the check does not depend on codepage::Local, and the Message line shares the
  // stamp of the line before it.
  EXPECT_EQ(Report(), ts + "---------------------------------- on  Title  ----------------------------------\r\n" +
                          ts + "\xD1\xB6\xCF\xA2\xD0\xC5\xCF\xA2:\r\n" +
                          ts + "Exception is EConvertError\r\nMessage 01: '$6G' is not a valid integer value\r\n" +
                          ts + "ErrorMessage Count: 1\r\n" +
                          ts + "Programer Message: \xBD\xE2\xCE\xF6 Sa \xCA\xB1\xB7\xA2\xC9\xFA\xB4\xED\xCE\xF3!\r\n");
}

}  // namespace
}  // namespace shift

namespace shift {
namespace {

// Without an installation folder the report goes to a folder of the process
// user's own below the temporary folder: made 0700, narrowed to 0700 when it
// is open to others, and never used through a link planted in its place.
TEST_F(AlertLogTest, ReportWithoutInstallationGoesToAPrivateFolder) {
  const std::string folder = env_.Root() + "tmp/shift-" + std::to_string(geteuid());
  const EConvertError error("x");
  WriteExceptionReport(&error, "T", "");
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(Report(), "");

  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  WriteExceptionReport(&error, "T", "");
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place, to a folder another user could read.
  std::filesystem::remove_all(folder);
  const std::string elsewhere = env_.Root() + "elsewhere";
  std::filesystem::create_directories(elsewhere + "/Log");
  // The target already has a Log folder, so a report that followed the link would leave a file
  // there to be found.
  ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
  WriteExceptionReport(&error, "T", "");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere + "/Log"));

  // A settings file that is a FIFO is not waited for: it is refused, and
  // the refusal is reported.
  std::filesystem::remove(folder);
  std::filesystem::create_directories(env_.Root() + "etc");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // check the file type would hang here.
  ASSERT_EQ(mkfifo(settings_.c_str(), 0600), 0);
  EXPECT_EQ(ReadInstallPath(), "");
  EXPECT_NE(Report().find("is no regular file"), std::string::npos) << Report();
}

}  // namespace
}  // namespace shift
