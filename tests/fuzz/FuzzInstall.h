// The installation a fuzz target runs in: a temporary folder with the
// module's layout, "GatewayConfig.ini" reaching a master database and two
// company databases (SQLite), the object definition file, and the library
// loaded (GlobleParams and its data controller). It is made on first use
// and removed when the process ends.
//
// The environment of the installation keeps a fixed clock and discards
// every log line, so that long runs do not fill the disk; every statement
// the data controller logs is checked on its way (SingleStatementViolation)
// and a violation aborts the process, which the fuzzer reports as a crash.
#ifndef SHIFT_TESTS_FUZZ_FUZZINSTALL_H_
#define SHIFT_TESTS_FUZZ_FUZZINSTALL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shift::fuzz {

// The installation of this process; made on the first call.
class Installation {
 public:
  static Installation& Get();

  // The root folder, ending with "/".
  const std::string& Root() const { return root_; }
  // Writes a file below the root; returns its full path.
  std::string WriteFile(const std::string& relative, std::string_view contents) const;
  // The size and modification time of every database file: a statement
  // that writes changes it.
  std::string DatabaseStamp() const;

 private:
  Installation();
  std::string root_;
};

// The statements the data controller logged since the last call, as logged
// (system code page); the call forgets them.
std::vector<std::string> TakeLoggedStatements();

// The pieces of a fuzz input cut at NUL bytes, as a host would pass them as
// C strings; at most `limit` pieces (the last one keeps any further NULs).
std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size, size_t limit);

}  // namespace shift::fuzz

#endif  // SHIFT_TESTS_FUZZ_FUZZINSTALL_H_
