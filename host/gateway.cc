// gateway: a command-line gateway host. It loads a business module through
// the binary interface alone (dlopen and ShiftPlugin.h), initialises one
// business object, runs one operator on one request document and writes the
// response document to standard output.
//
// The module's work on the request (Initialize and the operator's run) is
// bounded by a deadline (--deadline, 120 seconds by default): past it the
// host writes a response document of its own with the failure in "Error"
// and "Status" -1, and exits with status 1 at once, whatever the module is
// waiting for. A module that fails to initialise (its database cannot be
// reached, say) is answered the same way.
//
// The module answers for its own rules: the code page of its texts
// (IBusiness.GetCodePage) and the Status of the response (IOperater.
// GetStatus); the host reads neither from the environment nor from the
// response's text.
//
// Exit status: 0 when the response's "Status" section is 0, 1 when it
// reports a failure or the request was refused (the input pool's SetXML
// failed: the operator still runs and its response, which reports the
// refusal, is written), or when the host answered for the module (deadline,
// initialisation), 2 when the host itself fails (bad arguments, a
// module that cannot be loaded, any other failure status from the
// interface, a response without a readable "Status"); the reason goes to
// standard error.

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ShiftPlugin.h"
#include "host/serve/OperaterRef.h"
#include "host/serve/Revision.h"
#include "host/serve/Serve.h"
#include "host/serve/Text.h"

namespace {

// The helpers the one-shot host shares with the service's workers.
using shift::serve::ConvertLenient;
using shift::serve::OperaterRef;
using shift::serve::SetDeclaredEncoding;
using shift::serve::XmlEscape;

constexpr int kExitSuccess = 0;
constexpr int kExitReportedFailure = 1;
constexpr int kExitHostFailure = 2;

constexpr const char* kUsage =
    "usage: gateway [--module FILE] [--init TEXT] [--factory CODE] [--operator NAME]\n"
    "               [--list] [--utf8] [REQUEST_FILE | -]\n"
    "\n"
    "Loads a business module, initialises its business object and runs one operator\n"
    "on a request document (REQUEST_FILE, or standard input when it is \"-\" or\n"
    "missing); the response document goes to standard output.\n"
    "\n"
    "  --module FILE    the module to load (default: ../Modi/Shift.so relative to\n"
    "                   this program)\n"
    "  --init TEXT      the business object's initialisation text\n"
    "  --factory CODE   initialise with \"<Params><Factory>CODE</Factory></Params>\"\n"
    "  --operator NAME  the operator to run (default: GetData)\n"
    "  --list           print the names of the operators instead\n"
    "  --utf8           write the response in UTF-8 instead of the module's code page\n"
    "                   (SHIFT_CODEPAGE, default GBK)\n"
    "  --deadline SECONDS  answer with a failure when the module has not answered\n"
    "                   within SECONDS (default 120; 0: wait for ever); keep it above\n"
    "                   the module's own statement deadline ([Options] CommandTimeout)\n"
    "\n"
    "Texts passed to the module are in its code page. When SHIFT_SETTINGS_FILE is\n"
    "not set, the installation's settings file ../settings.ini (relative to this\n"
    "program) is used if it exists.\n"
    "\n"
    "Exit status: 0 when the response's Status is 0, 1 when it reports a failure,\n"
    "the module refused the request, failed to initialise or missed the deadline,\n"
    "2 when the host fails.\n";

// A failure of the host itself; main reports it and exits with status 2.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bad command line; reported together with the usage.
class UsageError : public HostError {
 public:
  using HostError::HostError;
};

struct Options {
  std::string module;                // empty: the default module
  std::optional<std::string> init;   // --init or --factory
  bool init_from_factory = false;
  bool init_given = false;
  std::string operater = "GetData";
  bool list = false;
  bool utf8 = false;
  std::optional<std::string> request;  // "-" or empty: standard input
  bool help = false;
  int deadline_seconds = 120;  // 0: none
};

Options ParseArguments(int argc, char** argv) {
  Options options;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      if (options.request) throw UsageError("more than one request file: " + arg);
      options.request = arg;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      return argv[++i];
    };
    auto no_value = [&]() {
      if (inline_value) throw UsageError("option " + name + " takes no value");
    };
    if (name == "--module") {
      options.module = value();
      if (options.module.empty()) throw UsageError("--module needs a file name");
    } else if (name == "--init" || name == "--factory") {
      bool factory = name == "--factory";
      if (options.init_given && options.init_from_factory != factory)
        throw UsageError("--init and --factory exclude each other");
      std::string text = value();
      options.init = factory ? "<Params><Factory>" + XmlEscape(text) + "</Factory></Params>" : text;
      options.init_from_factory = factory;
      options.init_given = true;
    } else if (name == "--operator") {
      options.operater = value();
      if (options.operater.empty()) throw UsageError("--operator needs a name");
    } else if (name == "--list") {
      no_value();
      options.list = true;
    } else if (name == "--utf8") {
      no_value();
      options.utf8 = true;
    } else if (name == "--deadline") {
      const std::string text = value();
      char* end = nullptr;
      errno = 0;
      const long seconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno == ERANGE || seconds < 0 || seconds > 86400)
        throw UsageError("--deadline needs a number of seconds from 0 to 86400");
      options.deadline_seconds = static_cast<int>(seconds);
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  return options;
}

// The folder of this program's executable, without a trailing "/".
std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw HostError(std::string("cannot find this program's folder: ") + strerror(errno));
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string ReadRequest(const std::optional<std::string>& file) {
  if (!file || *file == "-") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) throw HostError("cannot read the request from standard input");
    return text;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw HostError("cannot read request file " + *file + ": " + strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw HostError("cannot read request file " + *file);
  return text;
}

// Converts text from the code page `from` to UTF-8. Bytes that do not form
// a character become "?".
std::string ToUtf8(std::string_view text, const std::string& from) {
  try {
    return ConvertLenient(text, from, "UTF-8");
  } catch (const std::runtime_error&) {
    throw HostError("cannot convert from code page " + from + " to UTF-8");
  }
}

// The response document the host gives for the module: "Error" with
// `reason` (in the code page of the output), "Status" -1.
std::string FailureDocument(const std::string& reason, bool utf8) {
  std::string document = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Service><Error>" + XmlEscape(reason) +
                         "</Error><Status>-1</Status></Service>\n";
  if (utf8) SetDeclaredEncoding(document, "UTF-8");
  return document;
}

// Writes the whole text to standard output, bypassing stdio (the watchdog
// writes while the main thread may be inside the module).
bool WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers for the module when it has not answered by the deadline: from
// then on the process writes the failure document and ends, whatever the
// module is doing. Answer() claims the output for the main thread; once
// claimed, the watchdog stays silent.
class Watchdog {
 public:
  Watchdog(int seconds, bool utf8) {
    if (seconds <= 0) return;
    thread_ = std::thread([this, seconds, utf8] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return claimed_; })) return;
      // The output stays claimed by this thread: the main thread never
      // writes after this point.
      claimed_ = true;
      const std::string reason = "The request did not end within the host's deadline of " +
                                 std::to_string(seconds) + " seconds (--deadline)";
      WriteOut(FailureDocument(reason, utf8));
      _exit(kExitReportedFailure);
    });
  }
  ~Watchdog() {
    Answer();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The main thread answers from now on.
  void Answer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      claimed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool claimed_ = false;
  std::thread thread_;
};

// The business object and the checks of every interface call.
class Session {
 public:
  Session(IBusiness* business, bool utf8) : business_(business), utf8_(utf8) {}

  // Raises HostError for a failure status, with the module's last error.
  void Check(ShiftHRESULT hr, const std::string& what) {
    if (SHIFT_SUCCEEDED(hr)) return;
    throw HostError(Describe(hr, what));
  }

  // "<what> failed (<status>)", and the module's last error when it has one.
  std::string Describe(ShiftHRESULT hr, const std::string& what) {
    char status[16];
    snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
    std::string message = what + " failed (" + status + ")";
    int32_t code = 0;
    const char* text = nullptr;
    if (SHIFT_SUCCEEDED(business_->GetLastError(&code, &text)) && text != nullptr && *text != '\0') {
      const std::string error = text;
      message += ": ";
      message += utf8_ ? ToUtf8(error) : error;
      if (code != 0) message += " [code " + std::to_string(code) + "]";
    }
    return message;
  }

  // A text of the module converted from its code page to UTF-8.
  std::string ToUtf8(std::string_view text) { return ::ToUtf8(text, CodePage()); }

  // The code page of the module's texts, as the module answers it.
  const std::string& CodePage() {
    if (code_page_.empty()) {
      const char* name = nullptr;
      const ShiftHRESULT hr = business_->GetCodePage(&name);
      if (SHIFT_FAILED(hr) || name == nullptr || *name == '\0')
        throw HostError("the module names no code page (GetCodePage failed)");
      code_page_ = name;
    }
    return code_page_;
  }

  IBusiness* business() const { return business_; }

 private:
  IBusiness* business_;
  bool utf8_;
  std::string code_page_;
};

// The business object of the last module loaded. The module never destroys
// business objects and hosts do not either; keeping the pointer here keeps
// the object reachable for leak checkers until the process ends (volatile,
// so that the compiler keeps a store that nothing reads).
IBusiness* volatile g_business = nullptr;

IBusiness* LoadBusiness(const std::string& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw HostError("cannot load module " + module + ": " + (error != nullptr ? error : "unknown error"));
  }
  dlerror();
  void* symbol = dlsym(handle, "GetOperaters");
  if (symbol == nullptr) throw HostError("module " + module + " does not export GetOperaters");
  auto get_operaters = reinterpret_cast<GetOperatersFunc>(symbol);
  IBusiness* business = nullptr;
  get_operaters(&business);
  if (business == nullptr) throw HostError("GetOperaters of " + module + " gave no business object");
  // Reachable from here whatever follows: a business object is never
  // destroyed.
  g_business = business;
  try {
    shift::serve::RequireRevision4(business, module);
  } catch (const std::runtime_error& error) {
    throw HostError(error.what());
  }
  return business;
}

int Run(const Options& options) {
  std::string folder = ExecutableFolder();
  if (std::getenv("SHIFT_SETTINGS_FILE") == nullptr) {
    std::string settings = folder + "/../settings.ini";
    if (access(settings.c_str(), R_OK) == 0) setenv("SHIFT_SETTINGS_FILE", settings.c_str(), 1);
  }
  std::string module = options.module.empty() ? folder + "/../Modi/Shift.so" : options.module;
  // The request is read before the module is loaded, so that a missing file
  // costs no database connection.
  std::string request;
  if (!options.list) request = ReadRequest(options.request);

  Session session(LoadBusiness(module), options.utf8);
  IBusiness* business = session.business();
  Watchdog watchdog(options.list ? 0 : options.deadline_seconds, options.utf8);
  int32_t result = 0;
  const ShiftHRESULT initialized = business->Initialize(options.init ? options.init->c_str() : nullptr, &result);
  if (SHIFT_FAILED(initialized) && !options.list) {
    // No operator can serve: the request is answered with the reason.
    const std::string reason = session.Describe(initialized, "Initialize");
    watchdog.Answer();
    if (!WriteOut(FailureDocument(reason, options.utf8))) throw HostError("cannot write to standard output");
    return kExitReportedFailure;
  }
  session.Check(initialized, "Initialize");
  IOperaterList* list = nullptr;
  session.Check(business->GetOperaterList(&list), "GetOperaterList");

  if (options.list) {
    int32_t count = 0;
    session.Check(list->Count(&count), "Count");
    for (int32_t i = 0; i < count; ++i) {
      OperaterRef op;
      session.Check(list->Items(i, op.out()), "Items");
      const char* name = nullptr;
      session.Check(op->GetName(&name), "GetName");
      std::string line = options.utf8 ? session.ToUtf8(name) : std::string(name);
      line += '\n';
      if (fwrite(line.data(), 1, line.size(), stdout) != line.size())
        throw HostError("cannot write to standard output");
    }
    if (fflush(stdout) != 0) throw HostError("cannot write to standard output");
    return kExitSuccess;
  }

  OperaterRef op;
  session.Check(list->OperaterByName(options.operater.c_str(), op.out()), "OperaterByName");
  if (op.get() == nullptr) throw HostError("the module has no operator named " + options.operater);
  IPool* input = nullptr;
  session.Check(op->GetInputPool(&input), "GetInputPool");
  // A request that the input pool refuses is the requester's failure, not
  // the host's: the operator still runs, and its response reports why.
  const ShiftHRESULT set = input->SetXML(request.c_str());
  const bool refused = SHIFT_FAILED(set);
  if (refused) {
    std::string reason = session.Describe(set, "SetXML") + "\n";
    fputs(("gateway: the request was refused: " + reason).c_str(), stderr);
  }
  session.Check(op->Execute(), "Execute");
  IPool* output = nullptr;
  session.Check(op->GetOutputPool(&output), "GetOutputPool");
  const char* xml = nullptr;
  session.Check(output->GetXML(&xml), "GetXML");
  std::string response = xml != nullptr ? xml : "";
  // The exit status follows the response's Status as the module gives it;
  // a response without one is written all the same, then reported.
  int32_t status = 0;
  const ShiftHRESULT got_status = op->GetStatus(&status);
  watchdog.Answer();
  const std::string status_failure = SHIFT_FAILED(got_status) ? session.Describe(got_status, "GetStatus") : "";
  std::string shown = response;
  if (options.utf8) {
    shown = session.ToUtf8(response);
    SetDeclaredEncoding(shown, "UTF-8");
  }
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  if (fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() || fflush(stdout) != 0)
    throw HostError("cannot write to standard output");
  if (!status_failure.empty()) throw HostError(status_failure);
  if (refused) return kExitReportedFailure;
  return status == 0 ? kExitSuccess : kExitReportedFailure;
}


// `gateway serve ...`: the module served over HTTP (host/serve/). A worker
// (`serve --worker MODULE`, started by the service) runs here; the service
// itself is in gateway-serve.so beside this program (build tree) or in
// ../lib/shift/ (installation), loaded only now.
int Serve(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--worker") return shift::serve::WorkerMain(3, argv[2]);
  std::string folder;
  try {
    folder = ExecutableFolder();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway serve: %s\n", e.what());
    return kExitHostFailure;
  }
  std::string tried;
  for (const std::string& file : {folder + "/gateway-serve.so", folder + "/../lib/shift/gateway-serve.so"}) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      tried += std::string("\n  ") + dlerror();
      continue;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "ShiftGatewayServe"));
    if (entry == nullptr) {
      std::fprintf(stderr, "gateway serve: %s has no entry ShiftGatewayServe\n", file.c_str());
      return kExitHostFailure;
    }
    return entry(argc, argv);
  }
  std::fprintf(stderr, "gateway serve: cannot load the service module gateway-serve.so:%s\n", tried.c_str());
  return kExitHostFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return Serve(argc - 1, argv + 1);
  try {
    Options options = ParseArguments(argc, argv);
    if (options.help) {
      fputs(kUsage, stdout);
      return kExitSuccess;
    }
    return Run(options);
  } catch (const UsageError& e) {
    fprintf(stderr, "gateway: %s\n\n%s", e.what(), kUsage);
  } catch (const std::exception& e) {
    fprintf(stderr, "gateway: %s\n", e.what());
  }
  return kExitHostFailure;
}
