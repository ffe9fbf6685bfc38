// A test environment: a fixed clock (1 March 2004 08:05:09.123 unless set)
// and an installation laid out in a fresh temporary folder:
//   <root>/Modi/Shift.so   the module file the library believes it is
//   <root>/bin/            the host program's folder
//   <root>/tmp/            the temporary folder
// Installing it routes every log of the library below <root>, and points the
// deployment settings file (SHIFT_SETTINGS_FILE) at a missing file there.
#ifndef SHIFT_TESTS_COMMON_TESTENV_H_
#define SHIFT_TESTS_COMMON_TESTENV_H_

#include <string>

#include "platform/Env.h"

namespace shift::test {

// 2004-03-01 08:05:09.123 as a date-time value.
constexpr TDateTime kMarch1st2004 = 38047.0 + (29109123.0 / 86400000.0);

class TestEnv : public EnvWrapper {
 public:
  // Creates the temporary root and installs itself; the destructor restores
  // the previous environment and removes the root.
  TestEnv();
  ~TestEnv() override;
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  TDateTime Now() override { return now_; }
  std::string ModuleFileName() override { return module_file_; }
  std::string HostProgramFolder() override { return root_ + "bin"; }
  std::string TempFolder() override { return root_ + "tmp/"; }

  void SetNow(TDateTime now) { now_ = now; }
  void SetModuleFileName(std::string path) { module_file_ = std::move(path); }

  // The root folder, ending with "/".
  const std::string& Root() const { return root_; }
  // Writes a file below the root (creating folders); returns its full path.
  std::string WriteFile(const std::string& relative, const std::string& contents);
  // Reads a file below the root; empty when missing.
  std::string ReadFile(const std::string& relative);
  bool Exists(const std::string& relative);

 private:
  std::string root_;
  std::string module_file_;
  TDateTime now_ = kMarch1st2004;
  Env* previous_;
  // The settings file variable as it was before; the environment points it
  // at a missing file below the root, so that no machine-wide settings file
  // steers a test.
  bool had_settings_ = false;
  std::string saved_settings_;
};

}  // namespace shift::test

#endif  // SHIFT_TESTS_COMMON_TESTENV_H_
