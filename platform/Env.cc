#include "platform/Env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/FastPath.h"
#include "platform/ThreadAnnotations.h"

namespace shift {
namespace {

Env* g_installed = nullptr;

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Its address lies inside this module, which is what lets dladdr in ModuleFileName find the right
// file.
void ModuleAnchor() {}

std::atomic<FileRefusalReporter> g_refusal_reporter{nullptr};

void ReportRefusedFile(const std::string& line) {
  if (FileRefusalReporter reporter = g_refusal_reporter.load()) reporter(line);
}

}  // namespace

void SetFileRefusalReporter(FileRefusalReporter reporter) { g_refusal_reporter.store(reporter); }

TDateTime Env::Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  long ms = tv.tv_usec / 1000;
  // Local wall-clock time expressed as if it were UTC seconds.
  double local_secs = static_cast<double>(secs) + static_cast<double>(local.tm_gmtoff);
  // Splits the count at local midnight. For 1970-01-02 06:00 local time, local_secs is 108000, the
  // remainder 21600 and whole_secs 86400, so days is 25570 and the result 25570.25.
  double whole_secs = local_secs - static_cast<double>(static_cast<long long>(local_secs) % 86400);
  double days = whole_secs / 86400.0 + kUnixEpochDays;
  double in_day = static_cast<double>(static_cast<long long>(local_secs) % 86400) * 1000.0 + ms;
  return days + in_day / 86400000.0;
}

std::string Env::ModuleFileName() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) != 0 && info.dli_fname != nullptr) {
    char resolved[4096];
    if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
    return info.dli_fname;
  }
  return {};
}

std::string Env::HostProgramFolder() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Env::TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps folder non-empty for back() below.
  std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool Env::FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Env::DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Env::CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty() && !DirectoryExists(partial)) {
      if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    pos = next + 1;
  }
  return DirectoryExists(path);
}

namespace {

bool WriteWhole(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The files of the last appends, kept open for the next appends to the same
// path (a log gets a line for every statement). A kept file is written only
// while its path names it still: the same regular file (device and inode,
// no link in its place) with the same owner, group and permission bits, as
// a fresh open would find it. A log moved away, removed, replaced or made
// read-only is opened afresh (or refused) as at its first append.
class KeptAppendFiles {
 public:
  KeptAppendFiles() = default;
  KeptAppendFiles(const KeptAppendFiles&) = delete;
  KeptAppendFiles& operator=(const KeptAppendFiles&) = delete;
  ~KeptAppendFiles();

  // -1: `path` is not kept as `now` shows it; else whether the write went
  // out whole.
  int WriteIfKept(const std::string& path, const struct stat& now, std::string_view data) SHIFT_EXCLUDES(mutex_) {
    MutexLock<Mutex> lock(mutex_);
    for (File& f : files_) {
      if (f.fd < 0 || f.path != path) continue;
      if (f.device != now.st_dev || f.inode != now.st_ino || f.mode != now.st_mode || f.uid != now.st_uid ||
          f.gid != now.st_gid)
        return -1;
      f.used = ++clock_;
      return WriteWhole(f.fd, data) ? 1 : 0;
    }
    return -1;
  }
  // Keeps `fd` (opened on `path`, as `st` shows it) in place of the file
  // kept for the same path, or of the one used longest ago.
  void Keep(const std::string& path, int fd, const struct stat& st) SHIFT_EXCLUDES(mutex_) {
    MutexLock<Mutex> lock(mutex_);
    File* slot = &files_[0];
    for (File& f : files_) {
      if (f.fd >= 0 && f.path == path) {
        slot = &f;
        break;
      }
      if (f.fd < 0 || (slot->fd >= 0 && f.used < slot->used)) slot = &f;
    }
    if (slot->fd >= 0) close(slot->fd);
    *slot = File{path, fd, st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, ++clock_};
  }

 private:
  struct File {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned long long used = 0;
  };
  Mutex mutex_;
  File files_[4] SHIFT_GUARDED_BY(mutex_);
  unsigned long long clock_ SHIFT_GUARDED_BY(mutex_) = 0;
};

// Set when the kept files are closed (at unload): appends made after that
// open and close their file.
bool g_kept_files_closed = false;

KeptAppendFiles::~KeptAppendFiles() {
  g_kept_files_closed = true;
  MutexLock<Mutex> lock(mutex_);
  for (File& f : files_)
    if (f.fd >= 0) close(f.fd);
}

KeptAppendFiles& KeptFiles() {
  static KeptAppendFiles kept;
  return kept;
}

}  // namespace

bool Env::AppendToFile(const std::string& path, std::string_view data) {
  if (SHIFT_FAST(KeptAppendFiles) && !g_kept_files_closed) {
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
      const int written = KeptFiles().WriteIfKept(path, now, data);
      if (written >= 0) return written == 1;
    }
  }
  // One unbuffered write: a log line goes out whole, without a stdio buffer
  // made and freed for it.
  // Never through a link planted in its place, never a FIFO that would
  // block or a device.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  bool ok = WriteWhole(fd, data);
  if (SHIFT_FAST(KeptAppendFiles) && ok && !g_kept_files_closed) {
    KeptFiles().Keep(path, fd, st);
    return true;
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

bool Env::DeleteFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool Env::ClearReadOnly(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return chmod(path.c_str(), st.st_mode | S_IWUSR) == 0;
}

bool Env::ReadFile(const std::string& path, std::string* contents) {
  // Without blocking: a FIFO named here opens at once and is refused.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    ReportRefusedFile("The file \"" + path + "\" is no regular file and is not read");
    return false;
  }
  if (st.st_size > kMaxReadFileBytes) {
    close(fd);
    ReportRefusedFile("The file \"" + path + "\" has " + std::to_string(st.st_size) +
                      " bytes, more than the limit of " + std::to_string(kMaxReadFileBytes) +
                      ", and is not read");
    return false;
  }
  // Read to the end, at most one byte over the limit (a file that grows
  // while it is read); a read that fails ends the text there.
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > static_cast<size_t>(kMaxReadFileBytes)) break;
  }
  close(fd);
  if (data.size() > static_cast<size_t>(kMaxReadFileBytes)) {
    ReportRefusedFile("The file \"" + path + "\" grew over " + std::to_string(kMaxReadFileBytes) +
                      " bytes while it was read, and is not read");
    return false;
  }
  *contents = std::move(data);
  return true;
}

Env* Env::Default() {
  static Env real;
  return g_installed != nullptr ? g_installed : &real;
}

Env* Env::Install(Env* env) {
  // Taken through Default(), so it is never null and can be handed back to Install() to restore
  // the earlier state.
  Env* previous = Default();
  g_installed = env;
  return previous;
}

}  // namespace shift
