// The seam between the library and the machine: the clock, the folders the
// library derives its paths from, and the file operations of the logs. The
// default environment uses the real clock and file system; tests install
// their own to set the date, move every folder into a temporary directory or
// make a write fail.
#ifndef SHIFT_PLATFORM_ENV_H_
#define SHIFT_PLATFORM_ENV_H_

#include <string>
#include <string_view>

namespace shift {

// A point in time as the library counts it: days since 30 December 1899
// 00:00 (the zero date-time), the fraction being the time of day.
using TDateTime = double;

class Env {
 public:
  virtual ~Env() = default;

  // The current local date and time, with millisecond precision.
  virtual TDateTime Now();

  // The full path of the library's own module file (the shared object that
  // holds this code, not the executable). Paths use "/".
  virtual std::string ModuleFileName();
  // The folder of the host program's executable, without a trailing "/".
  virtual std::string HostProgramFolder();
  // The temporary folder: $TMPDIR, or "/tmp"; ends with "/".
  virtual std::string TempFolder();

  // File operations of the logs. None of them throws.
  virtual bool FileExists(const std::string& path);
  virtual bool DirectoryExists(const std::string& path);
  // Creates the folder and every missing parent; true when it exists after.
  virtual bool CreateDirectories(const std::string& path);
  // Appends `data` to the file, creating it when missing; false on failure.
  virtual bool AppendToFile(const std::string& path, std::string_view data);
  virtual bool DeleteFile(const std::string& path);
  // Makes a read-only file writable again (no effect when it is missing).
  virtual bool ClearReadOnly(const std::string& path);
  // Reads the whole file; false when it cannot be read.
  virtual bool ReadFile(const std::string& path, std::string* contents);

  // The environment in use. Never null.
  static Env* Default();
  // Installs `env` (not owned) as the environment in use; null restores the
  // real one. Returns the previous one.
  static Env* Install(Env* env);
};

// An environment that forwards every call to another one; tests derive from
// it and override what they need.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  TDateTime Now() override { return target_->Now(); }
  std::string ModuleFileName() override { return target_->ModuleFileName(); }
  std::string HostProgramFolder() override { return target_->HostProgramFolder(); }
  std::string TempFolder() override { return target_->TempFolder(); }
  bool FileExists(const std::string& p) override { return target_->FileExists(p); }
  bool DirectoryExists(const std::string& p) override { return target_->DirectoryExists(p); }
  bool CreateDirectories(const std::string& p) override { return target_->CreateDirectories(p); }
  bool AppendToFile(const std::string& p, std::string_view d) override {
    return target_->AppendToFile(p, d);
  }
  bool DeleteFile(const std::string& p) override { return target_->DeleteFile(p); }
  bool ClearReadOnly(const std::string& p) override { return target_->ClearReadOnly(p); }
  bool ReadFile(const std::string& p, std::string* c) override { return target_->ReadFile(p, c); }
  Env* target() const { return target_; }

 private:
  Env* target_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_ENV_H_
