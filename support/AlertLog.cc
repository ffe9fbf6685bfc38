#include "support/AlertLog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/FastPath.h"
#include "platform/Settings.h"
#include "support/StrUtils.h"

namespace shift {
namespace {

constexpr const char kHyphens[] = "----------------------------------";  // 34
constexpr const char kReportFallbackFolder[] = "/tmp";

// The date stamp picture of an alert log period; letter case counts.
const char* PeriodPicture(const std::string& period) {
  // The comparison is exact, so "m" falls through to the daily picture.
  if (period == "M") return "YYYYMM";
  if (period == "Y") return "YYYY";
  return "YYYYMMDD";
}

// The size test leaves a lone "/" alone and keeps back() off an empty string. "/tmp/" becomes
// "/tmp", so adding "/Log" gives a single slash.
std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The exception report's folder when no installation folder is recorded:
// "shift-<uid>" in the temporary folder, the process user's own. It is made
// with mode 0700; one that exists must be a folder (not a link) of that
// user, and is made 0700 when it is open to others. Empty when there is no
// such folder: the report is then lost, never written where another user
// could read it or point it elsewhere.
std::string PrivateReportFolder(Env* env) {
  std::string base = env->TempFolder();
  if (base.empty()) base = kReportFallbackFolder;
  const std::string folder = WithoutTrailingSlash(base) + "/shift-" + std::to_string(geteuid());
  if (!env->CreateDirectories(folder)) return {};
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok ? folder : std::string();
}

// The file refusal reporter of the platform layer: one exception report per
// refused file. Reading the installation folder for the report reads the
// settings file again, which may be the refused one: that reading reports
// nothing.
void ReportRefusedFile(const std::string& line) {
  thread_local bool reporting = false;
  if (reporting) return;
  reporting = true;
  try {
    const EOSError error(line, 0);
    WriteExceptionReport(&error, "ReadFile", "");
  } catch (...) {
  }
  reporting = false;
}

const bool kRefusalReporterSet = (SetFileRefusalReporter(ReportRefusedFile), true);

// "[stamp] text" CR LF.
std::string StampedLine(const std::string& stamp, const std::string& text) {
  std::string line;
  // The 5 extra bytes are "[", "] " and CR LF.
  line.reserve(stamp.size() + text.size() + 5);
  line += '[';
  line += stamp;
  line += "] ";
  line += text;
  line += "\r\n";
  return line;
}

// Formats just the two numbers in the buffer; `text` is joined afterwards, so its length is not
// limited by `buf` and a "%" in it stays plain text. "%.2d" pads, so 1 prints as "01".
std::string Printf(const char* format, int a, int b, const std::string& text) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), format, a, b);
  return buf + text;
}

// The type name of an error that is not one of the library's own.
std::string TypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. When it fails, the
  // mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The lines of step "one line per error", and their count.
std::vector<std::string> ErrorLines(const std::exception& error) {
  std::vector<std::string> lines;
  // A database error without contained errors falls through to the tests below, so the result
  // holds at least one entry.
  if (const auto* db = dynamic_cast<const EDatabaseError*>(&error); db && !db->Errors().empty()) {
    int n = 0;
    for (const EDatabaseError::Item& item : db->Errors())
      lines.push_back(Printf("EDBEngineError Error %.2d: Code: %d, Message: ", ++n,
                             item.native_code, item.message));
    return lines;
  }
  if (const auto* os = dynamic_cast<const EOSError*>(&error)) {
    lines.push_back(Printf("EWin32Error Error %.2d: Code: %d, Message: ", 1, os->ErrorNumber(),
                           os->Message()));
    return lines;
  }
  if (const auto* io = dynamic_cast<const EInOutError*>(&error)) {
    lines.push_back(Printf("EInOutError Error %.2d: Code: %d, Message: ", 1, io->ErrorNumber(),
                           io->Message()));
    return lines;
  }
  const auto* own = dynamic_cast<const Exception*>(&error);
  const std::string type = own != nullptr ? own->ClassName() : TypeName(error);
  // This entry holds a line break: it gets one time stamp and counts as one, although it fills two
  // lines in the file.
  lines.push_back("Exception is " + type + "\r\nMessage 01: " + error.what());
  return lines;
}

}  // namespace

std::string ReadInstallPath() {
  std::string path = ReadSettingString(kInstallationKey, "ClientPath");
  if (path.empty()) path = ReadSettingString(kInstallationKey, "ServerPath");
  return path;
}

bool WriteAlertLog(const std::string& name, const std::string& text, const std::string& period) {
  return WriteAlertLogLines(name, {text}, period);
}

bool WriteAlertLogLines(const std::string& name, std::initializer_list<std::string_view> texts,
                        const std::string& period) {
  Env* env = Env::Default();
  std::string folder = ReadInstallPath();
  if (folder.empty()) folder = env->HostProgramFolder();
  folder += "/Log";
  const TDateTime now = env->Now();
  std::string file;
  if (SHIFT_FAST(LogLineReserved)) {
    const std::string date = FormatDateTime(PeriodPicture(period), now);
    file.reserve(folder.size() + name.size() + date.size() + 12);
    file += folder;
    file += "/Alert_";
    file += name;
    file += '_';
    file += date;
  } else {
    file = folder + "/Alert_" + name + "_" + FormatDateTime(PeriodPicture(period), now);
  }
  if (codepage::Find(name, ".") == std::string::npos) file += ".log";
  const std::string stamp = FormatDateTime("YYYY/MM/DD hh:nn:ss:zzz", now);
  std::string line;
  if (SHIFT_FAST(LogLineReserved)) {
    size_t size = 0;
    for (std::string_view text : texts) size += stamp.size() + text.size() + 5;
    line.reserve(size);
  }
  for (std::string_view text : texts) {
    line += '[';
    line += stamp;
    line += "] ";
    line += text;
    line += "\r\n";
  }
  // The folder is looked at only when the append fails.
  if (env->AppendToFile(file, line)) return true;
  if (env->DirectoryExists(folder)) return false;
  errno = 0;
  if (!env->CreateDirectories(folder))
    throw EOSError("Cannot create the folder \"" + folder + "\"", errno);
  return env->AppendToFile(file, line);
}

bool WriteReportLine(const std::string& text) {
  try {
    Env* env = Env::Default();
    std::string folder;
    try {
      folder = ReadInstallPath();
    } catch (...) {
      folder.clear();
    }
    if (folder.empty()) {
      folder = PrivateReportFolder(env);
      if (folder.empty()) return false;
    }
    folder = WithoutTrailingSlash(folder) + "/Log";
    const TDateTime now = env->Now();
    const std::string file =
        folder + "/Alert_MerovanGenerator_" + FormatDateTime("YYYYMMDD", now) + ".log";
    const std::string line = StampedLine(FormatDateTime("c", now), text);
    if (env->AppendToFile(file, line)) return true;
    if (env->DirectoryExists(folder) || !env->CreateDirectories(folder)) return false;
    return env->AppendToFile(file, line);
  } catch (...) {
    return false;
  }
}

// Each line is a separate append with its own clock reading. Stamps within a block can therefore
// differ, a block written across midnight is split over two files, and lines of other writers can
// land in between.
void WriteExceptionReport(const std::exception* error, const std::string& title,
                          const std::string& programmer_message) {
  try {
    std::string heading = kHyphens;
    // Trim serves just the blank test; the title is written as given. A blank title leaves 68
    // hyphens in a row.
    if (!Trim(title).empty()) heading += " on " + title + " ";
    heading += kHyphens;
    WriteReportLine(heading);
    if (error != nullptr) {
      WriteReportLine(codepage::Local("讯息信息:"));
      const std::vector<std::string> lines = ErrorLines(*error);
      for (const std::string& line : lines) WriteReportLine(line);
      WriteReportLine("ErrorMessage Count: " + std::to_string(lines.size()));
    }
    if (!Trim(programmer_message).empty())
      WriteReportLine("Programer Message: " + programmer_message);
  } catch (...) {
    // A report that cannot be put together is dropped.
  }
}

}  // namespace shift
