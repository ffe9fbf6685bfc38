// The file operations of the real environment, on real files below a
// temporary folder.
#include "platform/Env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <string>
#include <vector>

#include "tests/common/TestEnv.h"

namespace shift {
namespace {

class EnvFilesTest : public ::testing::Test {
 protected:
  test::TestEnv env_;
  // The real environment, not the test's wrapper around it.
  Env& real_ = *env_.target();
};

TEST_F(EnvFilesTest, ReadFileReadsToTheEnd) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += static_cast<char>(i % 251);  // NULs among the bytes
  struct Case {
    const char* what;
    std::string path;  // below the root unless absolute
    bool ok;
    std::string contents;  // when ok; else the text stays as it was
  };
  env_.WriteFile("plain.ini", "[A]\r\nB=1\r\n");
  env_.WriteFile("empty.ini", "");
  env_.WriteFile("big.bin", big);
  env_.WriteFile("folder/inside", "x");
  ASSERT_EQ(mkfifo((env_.Root() + "fifo").c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"a small file", "plain.ini", true, "[A]\r\nB=1\r\n"},
      {"an empty file", "empty.ini", true, ""},
      {"a file longer than one read, with NULs", "big.bin", true, big},
      // Only regular files are read, and never wait for a writer.
      {"a folder is refused", "folder", false, ""},
      {"a FIFO is refused", "fifo", false, ""},
      {"a missing file", "missing.ini", false, ""},
      {"a file in a missing folder", "nowhere/file", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "before";
    EXPECT_EQ(real_.ReadFile(env_.Root() + c.path, &text), c.ok);
    EXPECT_EQ(text, c.ok ? c.contents : "before");
  }
  // A file whose size the file system does not know in advance.
  std::string status;
  ASSERT_TRUE(real_.ReadFile("/proc/self/status", &status));
  EXPECT_NE(status.find("VmRSS"), std::string::npos);
  // Devices that never end or never answer.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    std::string text = "before";
    EXPECT_FALSE(real_.ReadFile(device, &text)) << device;
    EXPECT_EQ(text, "before");
  }
  // A file over the limit.
  const std::string huge = env_.Root() + "huge.ini";
  ASSERT_EQ(truncate(env_.WriteFile("huge.ini", "").c_str(), kMaxReadFileBytes + 1), 0);
  std::string text;
  EXPECT_FALSE(real_.ReadFile(huge, &text));
}

TEST_F(EnvFilesTest, AppendToFileWritesOnlyRegularFiles) {
  ASSERT_TRUE(real_.CreateDirectories(env_.Root() + "Log/Sub"));
  struct stat st;
  ASSERT_EQ(stat((env_.Root() + "Log/Sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in the log's place, to a file or to nothing, is not
  // followed; a FIFO does not block the write.
  const std::string target = env_.WriteFile("target.txt", "kept");
  ASSERT_EQ(symlink(target.c_str(), (env_.Root() + "Log/a.log").c_str()), 0);
  ASSERT_EQ(symlink((env_.Root() + "made-by-link").c_str(), (env_.Root() + "Log/b.log").c_str()), 0);
  ASSERT_EQ(mkfifo((env_.Root() + "Log/c.log").c_str(), 0600), 0);
  EXPECT_FALSE(real_.AppendToFile(env_.Root() + "Log/a.log", "line\r\n"));
  EXPECT_FALSE(real_.AppendToFile(env_.Root() + "Log/b.log", "line\r\n"));
  EXPECT_FALSE(real_.AppendToFile(env_.Root() + "Log/c.log", "line\r\n"));
  EXPECT_EQ(env_.ReadFile("target.txt"), "kept");
  EXPECT_FALSE(env_.Exists("made-by-link"));
}

TEST_F(EnvFilesTest, AppendToFileCreatesAndAppends) {
  const std::string file = env_.Root() + "Log/a.log";
  EXPECT_FALSE(real_.AppendToFile(file, "no folder\r\n"));
  ASSERT_TRUE(real_.CreateDirectories(env_.Root() + "Log"));
  EXPECT_TRUE(real_.AppendToFile(file, "one\r\n"));
  EXPECT_TRUE(real_.AppendToFile(file, std::string("two\0three\r\n", 11)));
  EXPECT_TRUE(real_.AppendToFile(file, ""));
  EXPECT_EQ(env_.ReadFile("Log/a.log"), std::string("one\r\ntwo\0three\r\n", 16));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "made as fopen makes a file";
  EXPECT_FALSE(real_.AppendToFile(env_.Root() + "Log", "a folder\r\n"));
}

// Between two appends to one path, the file is changed the ways logs are
// rotated, removed, replaced or locked; the second append must go where a
// fresh open of the path would put it (an append may keep its file open).
TEST_F(EnvFilesTest, AppendToFileFollowsThePathBetweenAppends) {
  ASSERT_TRUE(real_.CreateDirectories(env_.Root() + "Log"));
  const std::string path = env_.Root() + "Log/a.log";
  const std::string moved = env_.Root() + "moved.log";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string in_path;   // afterwards; "-" when the path is no file
    std::string in_moved;  // "-" when there is none
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, "one\ntwo\n", "-"},
      {"moved away", [&] { ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0); }, "two\n", "one\n"},
      {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, "two\n", "-"},
      {"replaced by another file",
       [&] {
         env_.WriteFile("other.log", "other\n");
         ASSERT_EQ(std::rename((env_.Root() + "other.log").c_str(), path.c_str()), 0);
       },
       "other\ntwo\n", "-"},
      {"replaced by a link",
       [&] {
         env_.WriteFile("moved.log", "target\n");
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
       },
       "-", "target\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    unlink(moved.c_str());
    ASSERT_TRUE(real_.AppendToFile(path, "one\n"));
    c.change();
    EXPECT_EQ(real_.AppendToFile(path, "two\n"), c.in_path != "-");
    struct stat st;
    if (c.in_path == "-")
      EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    else
      EXPECT_EQ(env_.ReadFile("Log/a.log"), c.in_path);
    EXPECT_EQ(env_.Exists("moved.log") ? env_.ReadFile("moved.log") : "-", c.in_moved);
  }
  // Made read-only: the append succeeds exactly when a fresh open for
  // writing does (always for a privileged user).
  unlink(path.c_str());
  ASSERT_TRUE(real_.AppendToFile(path, "one\n"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd >= 0) close(fd);
  EXPECT_EQ(real_.AppendToFile(path, "two\n"), fd >= 0);
  EXPECT_EQ(env_.ReadFile("Log/a.log"), fd >= 0 ? "one\ntwo\n" : "one\n");
}

}  // namespace
}  // namespace shift
