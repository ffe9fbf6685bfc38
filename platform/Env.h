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

// The largest settings, profile or definition file the library reads.
inline constexpr long long kMaxReadFileBytes = 16LL << 20;

// Told, with a line for the exception report, of every file that
// Env::ReadFile refuses; the reporting layer installs it. Null: nobody.
using FileRefusalReporter = void (*)(const std::string& line);
void SetFileRefusalReporter(FileRefusalReporter reporter);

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
  // Creates the folder and every missing parent (new ones with mode 0700);
  // true when it exists after.
  virtual bool CreateDirectories(const std::string& path);
  // Appends `data` to the file, creating it (mode 0666 less the umask) when
  // missing; false on failure. A symbolic link, a FIFO, a device or
  // anything else that is no regular file is never written.
  virtual bool AppendToFile(const std::string& path, std::string_view data);
  virtual bool DeleteFile(const std::string& path);
  // Makes a read-only file writable again (no effect when it is missing).
  virtual bool ClearReadOnly(const std::string& path);
  // Reads the whole file; false when it cannot be read. Only a regular file
  // of at most kMaxReadFileBytes is read (opened without blocking): any
  // other one is refused with a line to the file refusal reporter.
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
