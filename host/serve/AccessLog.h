// The access log: one line per answered request, appended to a file
// (reopened on SIGHUP) or written to standard output.
#ifndef SHIFT_HOST_SERVE_ACCESSLOG_H_
#define SHIFT_HOST_SERVE_ACCESSLOG_H_

#include <string>

namespace shift::serve {

class AccessLog {
 public:
  // `target`: a file name, "-" for standard output, empty for no log.
  explicit AccessLog(std::string target);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Opens the file anew (after a rotation); keeps the old one when the new
  // one cannot be opened. Throws when the first open fails.
  void Reopen();

  // False when the service keeps no access log: no line is made then.
  bool enabled() const { return !target_.empty(); }

  // Writes one line in one append; a line that cannot be written is lost.
  void Write(const std::string& line);

 private:
  std::string target_;
  int fd_ = -1;
};

// The time of a log line: UTC with milliseconds.
std::string TimeStamp();

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_ACCESSLOG_H_
