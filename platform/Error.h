// Failures of the library: every error is an exception that carries a message
// (a byte string in the system code page) and a signed 32-bit code, the
// "help-context number". Code 0 means "no code"; an operator reports such a
// failure with status -1.
#ifndef SHIFT_PLATFORM_ERROR_H_
#define SHIFT_PLATFORM_ERROR_H_

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace shift {

// The base class of every exception the library raises. An operator run
// captures exceptions of this class (and only of this class) into its error
// record.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, int32_t code = 0)
      : message_(std::move(message)), code_(code) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  int32_t Code() const noexcept { return code_; }
  // The class name as reports show it ("Exception", "EConvertError", ...).
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
  int32_t code_;
};

#define SHIFT_DECLARE_ERROR(Name, Base)                                   \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* ClassName() const noexcept override { return #Name; }    \
  }

// A failing call of a platform layer (XML DOM, file system, iconv).
SHIFT_DECLARE_ERROR(EPlatformError, Exception);
// A text that does not convert to a number or a date-time.
SHIFT_DECLARE_ERROR(EConvertError, Exception);
// An error of the XML DOM layer (an invalid element name, say).
SHIFT_DECLARE_ERROR(EXmlError, EPlatformError);
// An index outside a list.
SHIFT_DECLARE_ERROR(EListError, Exception);

// An error reported by a database driver. `Errors` lists the driver's
// individual diagnostics (native code and message), in the order reported.
class EDatabaseError : public Exception {
 public:
  struct Item {
    int32_t native_code = 0;
    std::string message;
  };
  // What failed: the statement (the engine rejected it or it failed while
  // running), the connection itself (it is broken and must be made afresh:
  // on SQLite an I/O, cannot-open, not-a-database or corruption result, on
  // ODBC an SQLSTATE of class 08), the statement's deadline (it ran longer
  // than the command timeout), or the request policy (the statement does
  // something a statement built from request text may not do).
  enum Kind : uint8_t { kStatement, kConnection, kDeadline, kRefused };

  using Exception::Exception;
  EDatabaseError(std::string message, std::vector<Item> errors, Kind kind = kStatement)
      : Exception(std::move(message)), errors_(std::move(errors)), kind_(kind) {}
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
  const std::vector<Item>& Errors() const noexcept { return errors_; }
  Kind FailureKind() const noexcept { return kind_; }
  bool ConnectionFailure() const noexcept { return kind_ == kConnection; }
  bool DeadlineExceeded() const noexcept { return kind_ == kDeadline; }
  // True when the engine rejected the statement's text before it read any
  // data (SQLite's prepare, an SQLSTATE of class 42): its message speaks
  // of the statement alone, never of a value the database holds.
  bool AboutTheTextOnly() const noexcept { return about_text_; }
  EDatabaseError& SetAboutTheTextOnly(bool about_text) noexcept {
    about_text_ = about_text;
    return *this;
  }

 private:
  std::vector<Item> errors_;
  Kind kind_ = kStatement;
  bool about_text_ = false;
};

// An operating-system call that failed with an errno value.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int error_number)
      : Exception(std::move(message)), errno_(error_number) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  int ErrorNumber() const noexcept { return errno_; }

 private:
  int errno_;
};

// A file read or write that failed.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, int error_number)
      : Exception(std::move(message)), errno_(error_number) {}
  const char* ClassName() const noexcept override { return "EInOutError"; }
  int ErrorNumber() const noexcept { return errno_; }

 private:
  int errno_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_ERROR_H_
