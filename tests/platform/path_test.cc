// The lexical path rule of platform/Path.h over a table of paths.

#include <gtest/gtest.h>

#include <string>

#include "platform/Path.h"

namespace shift {
namespace {

TEST(PathNormalize, TableOfPaths) {
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      // Absolute paths: never above "/".
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../", "/"},
      {"/..", "/"},
      {"/../../a/..", "/"},
      {"/../a/../b/", "/b/"},
      {"//a", "/a"},
      // The installation folders of a module: one and two levels up.
      {"/opt/gw/Modi/../", "/opt/gw/"},
      {"/opt/gw/Modi/Sub/../../", "/opt/gw/"},
      // Relative paths: what cannot be resolved stays.
      {"a/b", "a/b"},
      {"a/../b", "b"},
      {"a/../../b", "../b"},
      {"../a", "../a"},
      {"../../a/", "../../a/"},
      {"./a", "a"},
      {"a/..", ""},
      {".", ""},
      {"./", ""},
      {"", ""},
      // Names that only look like "." and "..".
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      // Bytes above ASCII are names like any other (a GBK name whose
      // trail byte is "/" does not exist: 0x2F is never a trail byte).
      {"/\xD6\xD0/../\xCE\xC4", "/\xCE\xC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::Normalize(c.path), c.normal) << "\"" << c.path << "\"";
    // Normal paths stay as they are.
    EXPECT_EQ(path::Normalize(path::Normalize(c.path)), c.normal) << "\"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace shift
