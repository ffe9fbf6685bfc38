/*
 * Checks the message texts LoadResString returns: the built-in ones, those replaced by
 * Modi/Shift.res.ini under the test's root, and those left when that file is broken. Texts once
 * looked up stay loaded for the whole process until ReloadResStrings is called, so the fixture
 * calls it around every test. A test therefore has to write its file before the first lookup.
 */
#include "support/Resources.h"

#include <gtest/gtest.h>

#include "tests/common/TestEnv.h"

namespace shift {
namespace {

class ResourcesTest : public ::testing::Test {
 protected:
  // The tests write their file after this call and still see its texts, so the reload only drops
  // what was loaded and the reading waits for the next lookup.
  void SetUp() override { ReloadResStrings(); }
  void TearDown() override { ReloadResStrings(); }
  test::TestEnv env_;
};

TEST_F(ResourcesTest, DefaultsWithoutAFile) {
  EXPECT_EQ(LoadResString(TResString::NotImplemented),
            "Please implement the function: [Class=%s, function=%s] !");
  EXPECT_EQ(LoadResString(TResString::NodeNameRequired), "the nodeName is required !");
  EXPECT_EQ(LoadResString(TResString::DataSetNotAssigned), "The DataSet isnot assigned!");
  EXPECT_EQ(LoadResString(TResString::NodeNameInvalid), "The node name is invalid!");
  EXPECT_EQ(NotImplementedMessage("TBasePool", "ToXML"),
            "Please implement the function: [Class=TBasePool, function=ToXML] !");
}

TEST_F(ResourcesTest, FileBesideTheModuleReplacesTexts) {
  // The section is found as "[strings]" here and as "[Strings]" further down. The quotes around
  // the last value are dropped, and its "%%" comes out as a single "%".
  env_.WriteFile("Modi/Shift.res.ini",
                 "[strings]\n"
                 "NodeNameInvalid=\xB0\xE0\xB4\xCE invalid\n"
                 "NodeNameRequired=\n"
                 "NotImplemented=\"Missing %s.%s (%d, 100%%, %s)\"\n");
  EXPECT_EQ(LoadResString(TResString::NodeNameInvalid), "\xB0\xE0\xB4\xCE invalid");
  // An empty value keeps the default.
  EXPECT_EQ(LoadResString(TResString::NodeNameRequired), "the nodeName is required !");
  EXPECT_EQ(LoadResString(TResString::DataSetNotAssigned), "The DataSet isnot assigned!");
  // Only two texts are filled in; other "%" sequences stay as written.
  EXPECT_EQ(NotImplementedMessage("TFoo", "Bar"), "Missing TFoo.Bar (%d, 100%, %s)");

  // The file is read once, until the texts are reloaded.
  env_.WriteFile("Modi/Shift.res.ini", "[Strings]\nNodeNameInvalid=second\n");
  // The new file is already on disk, but the text loaded earlier is still returned.
  EXPECT_EQ(LoadResString(TResString::NodeNameInvalid), "\xB0\xE0\xB4\xCE invalid");
  ReloadResStrings();
  EXPECT_EQ(LoadResString(TResString::NodeNameInvalid), "second");
}

TEST_F(ResourcesTest, BrokenFileLeavesTheDefaults) {
  // The text starts with a NUL, so its length of 30 must be given; without it the string would be
  // empty. The section lacks its "]", one line has no "=" and another has no key.
  env_.WriteFile("Modi/Shift.res.ini", std::string("\0\xFF[Strings\nNodeNameInvalid\n=x\n", 30));
  EXPECT_EQ(LoadResString(TResString::NodeNameInvalid), "The node name is invalid!");
  EXPECT_EQ(LoadResString(TResString::NotImplemented),
            "Please implement the function: [Class=%s, function=%s] !");
}

}  // namespace
}  // namespace shift
