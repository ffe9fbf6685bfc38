// The business module as the benchmark drives it: one request at a time,
// served the way a gateway host serves it (the operator's input pool takes
// the request, Execute runs it, the output pool gives the response).
#ifndef SHIFT_BENCH_SERVER_H_
#define SHIFT_BENCH_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace shift::bench {

// Where the time of one request went, in nanoseconds.
struct StepTimes {
  int64_t set_xml = 0;
  int64_t execute = 0;
  int64_t get_xml = 0;
};

class Server {
 public:
  virtual ~Server() = default;

  // How the module is reached, for the report.
  virtual std::string Describe() const = 0;

  // Serves one request with the operator named `operater`, reset to the
  // state of a new one first, and returns the response document; the text stays valid until the next call. `times`,
  // when not null, receives the time of each step. Throws
  // std::runtime_error when the module reports a failure of the interface.
  virtual std::string_view Serve(const std::string& operater, const std::string& request,
                                 StepTimes* times = nullptr) = 0;
};

// Loads the business module `module_file` (a copy inside the installation
// folder, so that the module finds its configuration) with dlopen and
// initialises one business object with `init` through the binary interface.
std::unique_ptr<Server> LoadModule(const std::string& module_file, const std::string& init);

// The library linked into this program, driven through its C++ entry
// point; the library takes `module_file` for its own file name (and so the
// installation folder above it). Null when the program was built without it.
std::unique_ptr<Server> StartInProcess(const std::string& module_file, const std::string& init);

// Monotonic time in nanoseconds.
int64_t NowNanos();

}  // namespace shift::bench

#endif  // SHIFT_BENCH_SERVER_H_
