// Alert logs and exception reports: dated text files below the host's
// installation folder, appended one time-stamped line at a time.
//
// The installation folder is what the host records under the key
// "Software\KVT\Tarvell" (value "ClientPath", else "ServerPath"); on this
// platform that key is a section of the deployment's settings file
// (platform/Settings.h). The logs go into "<installation folder>/Log".
//
//   Alert log:        <folder>/Log/Alert_<name>_<stamp>.log, where the stamp
//                     is the date in "YYYYMMDD" (period "D" and any unknown
//                     period), "YYYYMM" ("M") or "YYYY" ("Y"); a name that
//                     holds a "." gets no ".log". Lines:
//                     "[YYYY/MM/DD hh:nn:ss:zzz] text" CR LF.
//   Exception report: <folder>/Log/Alert_MerovanGenerator_YYYYMMDD.log.
//                     Lines: "[<locale short date> <long time>] text" CR LF
//                     (the time left out at exactly midnight).
//
// The files are plain bytes in the system code page, only ever appended to.
#ifndef SHIFT_SUPPORT_ALERTLOG_H_
#define SHIFT_SUPPORT_ALERTLOG_H_

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace shift {

// The installation folder recorded in the settings file: "ClientPath", or
// "ServerPath" when that is empty or absent; empty text when neither is
// set or the file is missing.
std::string ReadInstallPath();

// Appends "[date time] text" to the alert log `name` of the current period.
// The folder is ReadInstallPath(), or the host program's folder when none is
// recorded, followed by "/Log"; it is created with its parents when
// missing. Returns false when the file cannot be opened or written. Raises
// EOSError when the log folder cannot be created.
bool WriteAlertLog(const std::string& name, const std::string& text,
                   const std::string& period = "D");
// WriteAlertLog of several lines at once: each line stamped with the same
// time, all of them in one append, so that they stay together and in order
// (and are lost together when the append fails).
bool WriteAlertLogLines(const std::string& name, std::initializer_list<std::string_view> texts,
                        const std::string& period = "D");

// Appends one line to the exception report of the day. The folder is
// ReadInstallPath(), else the temporary folder, else "/tmp" (also when the
// settings cannot be read), followed by "/Log". Returns false when the line
// could not be written; never raises.
bool WriteReportLine(const std::string& text);

// Writes a report block through WriteReportLine: a heading of hyphens with
// the title, then, when `error` is given, "讯息信息:", one line per error
// (a database error with its contained errors, a system error with its
// errno, an I/O error, or any other error with its type name and message)
// and the count line; last the programmer's message when it is not blank.
// Lines that cannot be written are skipped. Never raises.
void WriteExceptionReport(const std::exception* error, const std::string& title,
                          const std::string& programmer_message);

}  // namespace shift

#endif  // SHIFT_SUPPORT_ALERTLOG_H_
