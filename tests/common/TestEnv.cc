/*
 * Lays out a temporary installation, installs itself as the current Env and undoes both at the
 * end. The constructor keeps the previous Env and the previous settings variable, and the
 * destructor restores them before it deletes the folder. Nested environments must therefore end in
 * the reverse order of their creation.
 */
#include "tests/common/TestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace shift::test {

namespace fs = std::filesystem;

TestEnv::TestEnv() : EnvWrapper(Env::Default()) {
  // mkdtemp overwrites the six X in place, so pattern holds the real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "shift-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern + "/";
  fs::create_directories(root_ + "Modi");
  fs::create_directories(root_ + "bin");
  fs::create_directories(root_ + "tmp");
  module_file_ = root_ + "Modi/Shift.so";
  previous_ = Env::Install(this);
  if (const char* old = std::getenv("SHIFT_SETTINGS_FILE")) {
    had_settings_ = true;
    saved_settings_ = old;
  }
  setenv("SHIFT_SETTINGS_FILE", (root_ + "no-settings.ini").c_str(), 1);
}

TestEnv::~TestEnv() {
  Env::Install(previous_);
  if (had_settings_)
    setenv("SHIFT_SETTINGS_FILE", saved_settings_.c_str(), 1);
  else
    unsetenv("SHIFT_SETTINGS_FILE");
  // The error code keeps the cleanup calls that take it from throwing. Rights are added to an
  // entry before the iterator moves on, so a locked folder is opened up before the walk steps into
  // it.
  std::error_code ec;
  // Read-only files and folders made by fault tests must not stop the cleanup.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); ++it)
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string TestEnv::WriteFile(const std::string& relative, const std::string& contents) {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return path.string();
}

std::string TestEnv::ReadFile(const std::string& relative) {
  std::ifstream in(fs::path(root_) / relative, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TestEnv::Exists(const std::string& relative) { return fs::exists(fs::path(root_) / relative); }

}  // namespace shift::test
