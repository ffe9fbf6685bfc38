/*
 * Checks how the trace, configuration and definition file names are derived, and when and how
 * trace entries are written. The fixture gives the global configuration record and the format
 * settings fresh values and releases the trace switch, and TearDown puts the former values back. A
 * test then fixes the switch or lets the configuration file decide, calls the trace functions and
 * compares the trace file's bytes through the test environment, whose module path and clock it can
 * move.
 */
#include "data/Trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "support/GatewayConfigU.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// The test root is the installation: <root>/Modi/Shift.so is the module, so
// the trace file is <root>/Modi/Log/Shift.Log and the configuration
// <root>/GatewayConfig.ini.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is copied, not the pointer: tests change the shared global object, and TearDown
    // writes this copy back into it.
    saved_config_ = *GatewayConfig;
    *GatewayConfig = TGatewayConfig();
    saved_locale_ = FormatSettings();
    FormatSettings() = TFormatSettings();
    ReleaseTraceSwitch();
  }
  void TearDown() override {
    ReleaseTraceSwitch();
    *GatewayConfig = saved_config_;
    FormatSettings() = saved_locale_;
  }
  std::string Trace() { return env_.ReadFile("Modi/Log/Shift.Log"); }

  // A member of the fixture, so it is in place before SetUp runs and new for each test.
  test::TestEnv env_;
  TGatewayConfig saved_config_;
  TFormatSettings saved_locale_;
};

TEST_F(TraceTest, RootFolderFromTheModuleFolder) {
  // A module below a Modi folder belongs to the folder that holds Modi, letter case ignored; a
  // name that ends in Modi, such as XModi, counts too, but Modix does not. Without such a folder
  // the root is the parent of the module's own folder, so /Gateway/Modix/Sub gives
  // /Gateway/Modix/. With two Modi folders the last one decides: /a/Modi/b/Modi/Sub gives
  // /a/Modi/b/.
  struct Case {
    const char* module;
    const char* root;
  } const kCases[] = {
      {"/Gateway/Modi/Shift.so", "/Gateway/"},
      {"/Gateway/Modi/Sub/Shift.so", "/Gateway/"},
      {"/Gateway/Bin/Shift.so", "/Gateway/"},
      {"/Gateway/MODI/Sub/Shift.so", "/Gateway/"},
      {"/Gateway/modi/Shift.so", "/Gateway/"},
      {"/Gateway/XModi/Sub/Shift.so", "/Gateway/"},
      {"/Gateway/Modix/Sub/Shift.so", "/Gateway/Modix/"},
      {"/Gateway/Bin/../Modi/./Sub//Shift.so", "/Gateway/"},
      {"/a/Modi/b/Modi/Sub/Shift.so", "/a/Modi/b/"},
      {"/Modi/Sub/Shift.so", "/"},
      {"/Shift.so", "/"},
  };
  for (const auto& c : kCases) {
    env_.SetModuleFileName(c.module);
    EXPECT_EQ(RootPath(), c.root) << c.module;
  }
  env_.SetModuleFileName("/Gateway/MODI/Sub/Shift.so");
  EXPECT_EQ(GatewayConfigFileName(), "/Gateway/GatewayConfig.ini");
}

TEST_F(TraceTest, TraceFileBesideTheModule) {
  EXPECT_EQ(TraceFileName(), env_.Root() + "Modi/Log/Shift.Log");
  env_.SetModuleFileName("/opt/gw.d/Modi/libshift");
  EXPECT_EQ(TraceFileName(), "/opt/gw.d/Modi/Log/libshift.Log");
  // Just the last extension is replaced: libshift.so.1 loses ".1" and keeps ".so". The dot of gw.d
  // above is in a folder name and must not count as an extension.
  env_.SetModuleFileName("/opt/Modi/libshift.so.1");
  EXPECT_EQ(TraceFileName(), "/opt/Modi/Log/libshift.so.Log");
}

TEST_F(TraceTest, DefinitionFilePrefersModiObj) {
  env_.SetModuleFileName(env_.Root() + "Modi/Sub/Shift.so");
  // Empty while neither folder holds the file. The less preferred file is written first, so that
  // the second one has to change the answer.
  EXPECT_EQ(DefinitionFileName("Shift"), "");
  const std::string plain = env_.WriteFile("Obj/Shift.xml", "<Object/>");
  EXPECT_EQ(DefinitionFileName("Shift"), plain);
  const std::string modi = env_.WriteFile("Modi/Obj/Shift.xml", "<Object/>");
  EXPECT_EQ(DefinitionFileName("Shift"), modi);
  EXPECT_EQ(DefinitionFileName("Other"), "");
}

TEST_F(TraceTest, EntryLayout) {
  FixTraceSwitch(true);
  WriteTrace("TShiftPool", "TBasePool", "GetXML", "Result", "<a>\r\n</a>");
  // Seven milliseconds must be padded to 007. The empty value of this entry leaves two spaces
  // before the line break, one after the "=" and one that ends the line.
  env_.SetNow(EncodeDateTime(2004, 3, 1, 23, 0, 0, 7));
  WriteTrace("TDataController", "TDataController", "QueryData", "SQL", "");
  EXPECT_EQ(Trace(),
            "[08:05:09.123]\r\n"
            "[Class ] = TShiftPool \r\n"
            "[Code  ] = TBasePool \r\n"
            "[Action] = GetXML \r\n"
            "[Prop  ] = Result \r\n"
            "[Value ] = <a>\r\n</a> \r\n"
            "\r\n"
            "[23:00:00.007]\r\n"
            "[Class ] = TDataController \r\n"
            "[Code  ] = TDataController \r\n"
            "[Action] = QueryData \r\n"
            "[Prop  ] = SQL \r\n"
            "[Value ] =  \r\n"
            "\r\n");
}

TEST_F(TraceTest, LongValuesAreCutAtACharacter) {
  codepage::SetSystemCodePage("GBK");
  FixTraceSwitch(true);
  // A value at the bound is whole; one over it keeps its first 65,536 bytes
  // or one less, so that the double-byte character across the bound stays
  // whole.
  const std::string whole(kMaxTraceValueBytes, 'x');
  WriteTrace("C", "C", "A", "P", whole);
  EXPECT_NE(Trace().find("[Value ] = " + whole + " \r\n"), std::string::npos);
  // The next entry is measured by the size of the whole file, so the first one has to be gone.
  std::filesystem::remove(env_.Root() + "Modi/Log/Shift.Log");
  const std::string cjk = "\xC8\xD5";  // one GBK character
  // The single "x" moves the two-byte characters to odd offsets, so one of them covers bytes 65535
  // and 65536 and crosses the bound. The cut therefore falls back to 65,535 bytes, of 1 + 200,000
  // in all.
  const std::string odd = "x" + [&] {
    std::string text;
    while (text.size() < 200000) text += cjk;
    return text;
  }();
  WriteTrace("C", "C", "A", "P", odd);
  const std::string trace = Trace();
  EXPECT_LT(trace.size(), kMaxTraceValueBytes + 300);
  EXPECT_NE(trace.find("[Value ] = " + odd.substr(0, kMaxTraceValueBytes - 1) + "... (200001 bytes, the first 65535 written) \r\n"),
            std::string::npos)
      << trace.substr(trace.size() - 200);
}

TEST_F(TraceTest, SwitchOffWritesNothing) {
  FixTraceSwitch(false);
  env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=1\n");  // the fixed switch wins
  WriteTrace("A", "B", "C", "D", "E");
  DeleteTraceFile();
  // The folder is checked, not just the file: with the switch off neither call may create it.
  EXPECT_FALSE(env_.Exists("Modi/Log"));
}

TEST_F(TraceTest, SwitchFromTheConfigurationWhileNoneIsFixed) {
  // No file and a fresh record: off.
  EXPECT_FALSE(TraceEnabled());
  env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=1\n");
  // The file appeared after the first query, so the switch has to be read again and not
  // remembered.
  EXPECT_TRUE(TraceEnabled());
  WriteTrace("A", "B", "C", "D", "E");
  EXPECT_TRUE(env_.Exists("Modi/Log/Shift.Log"));
  env_.WriteFile("GatewayConfig.ini", "[Options]\nKeepLog=0\n");
  EXPECT_FALSE(TraceEnabled());
  // Without the file, the value last read stays.
  env_.WriteFile("GatewayConfig.ini", "[Options]\n");
  // A file without KeepLog switches the trace on, although 0 was read just before. The value kept
  // below is thus on, which a fresh record would not give.
  EXPECT_TRUE(TraceEnabled());
  std::remove((env_.Root() + "GatewayConfig.ini").c_str());
  EXPECT_TRUE(TraceEnabled());
  FixTraceSwitch(false);
  EXPECT_FALSE(TraceEnabled());
  // Releasing uncovers the value last read from the file, not the one that was fixed in between.
  ReleaseTraceSwitch();
  EXPECT_TRUE(TraceEnabled());
}

TEST_F(TraceTest, ReadOnlyTraceFileIsMadeWritable) {
  FixTraceSwitch(true);
  const std::string file = env_.WriteFile("Modi/Log/Shift.Log", "old\r\n");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  WriteTrace("A", "B", "C", "D", "E");
  // 21 is the 5 bytes of the old line, 14 of the time stamp and 2 of its line break: the entry is
  // appended, not written over the old text.
  EXPECT_EQ(Trace().substr(0, 21), "old\r\n[08:05:09.123]\r\n");
}

TEST_F(TraceTest, EntryThatCannotBeWrittenIsLostSilently) {
  FixTraceSwitch(true);
  // "Log" is a plain file, so the trace folder cannot be created.
  env_.WriteFile("Modi/Log", "");
  EXPECT_NO_THROW(WriteTrace("A", "B", "C", "D", "E"));
  EXPECT_EQ(env_.ReadFile("Modi/Log"), "");
}

TEST_F(TraceTest, DeleteTraceFileOnlyWhenTheSwitchIsOn) {
  env_.WriteFile("Modi/Log/Shift.Log", "old");
  FixTraceSwitch(false);
  DeleteTraceFile();
  EXPECT_TRUE(env_.Exists("Modi/Log/Shift.Log"));
  FixTraceSwitch(true);
  DeleteTraceFile();
  EXPECT_FALSE(env_.Exists("Modi/Log/Shift.Log"));
  // The file is already gone here; deleting it again must not raise an error.
  EXPECT_NO_THROW(DeleteTraceFile());
}

}  // namespace
}  // namespace shift
