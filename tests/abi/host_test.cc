// The gateway host program: its command line, its exit statuses and its
// handling of responses, run as a separate process against the test module
// (tests/abi/test_module.cc), whose "GetData" operator answers the request
// unchanged, so that each case writes the response it wants.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TestEnv.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace shift {
namespace {

namespace fs = std::filesystem;

// The -1 remains when the program could not be started, so it matches none of the statuses 0, 1
// and 2 that the tests expect.
struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, `input` on standard input and the test's
// environment without SHIFT_SETTINGS_FILE; stdout and stderr are collected
// in files below the test's root folder.
Outcome RunProgram(test::TestEnv& env, const std::string& program, const std::vector<std::string>& args,
            const std::string& input) {
  // Written before the start because the child opens it for reading. It lies in the same folder as
  // the two output files, and opening those creates files but no folders.
  std::string in_path = env.WriteFile("run/stdin", input);
  std::string out_path = env.Root() + "run/stdout";
  std::string err_path = env.Root() + "run/stderr";
  // The pointers borrow the strings of `program` and `args`, which outlive the call. The casts are
  // needed because posix_spawn takes pointers to non-const char, though it does not change the
  // strings.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // rfind with position 0 tests only the beginning of the entry, and the "=" in the pattern keeps
  // variables whose names are merely longer. A value inherited from the caller's environment could
  // otherwise change what the tests see.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("SHIFT_SETTINGS_FILE=", 0) != 0) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files instead of pipes let the parent simply wait: no pipe can fill up and block the child
  // while nobody reads. The second argument is the descriptor the child sees, 0, 1 or 2.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // No search along PATH takes place, so `program` must be a usable path. The error number is the
  // return value itself, not errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  // Returns before waitpid, since there is no child to wait for; the text in `err` shows up in the
  // failure messages of the tests.
  if (rc != 0) {
    outcome.err = "posix_spawn failed: " + std::to_string(rc);
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is mapped above the expected statuses, as shells do: signal 11 gives 139, so
  // a crash cannot pass for a 1 or 2.
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read only after waitpid has returned, when the child has ended and written all its output.
  outcome.out = env.ReadFile("run/stdout");
  outcome.err = env.ReadFile("run/stderr");
  return outcome;
}

// Both paths come from macros set by the build. The gateway's is started as it stands, and the
// module's reaches the host as an argument.
const std::string kGateway = SHIFT_GATEWAY_PATH;
const std::string kModule = SHIFT_TEST_MODULE_PATH;

// The rows of kCases fill these fields by position, so a field added or moved here means changing
// every row.
struct Case {
  const char* name;
  std::vector<std::string> args;  // "{module}" stands for the test module
  std::string input;
  int exit_status;
  // With `whole` false an empty text matches any output, so such a row makes no claim about
  // standard output.
  std::string out;  // expected standard output, or a part of it when `whole` is false
  bool whole;
  // Empty matches anything in the search, but for an expected status other than 2 the test also
  // demands that standard error is empty.
  std::string err;  // a part of standard error
};

const Case kCases[] = {
    // The command line.
    {"unknown option", {"--bogus"}, "", 2, "", false, "unknown option --bogus"},
    {"option without its value", {"--operator"}, "", 2, "", false, "--operator needs a value"},
    {"flag given a value", {"--utf8=yes"}, "", 2, "", false, "--utf8 takes no value"},
    {"init and factory together", {"--init", "<P/>", "--factory", "01"}, "", 2, "", false,
     "--init and --factory exclude each other"},
    {"two request files", {"a.xml", "b.xml"}, "", 2, "", false, "more than one request file: b.xml"},
    // Loading the module.
    {"module file missing", {"--module", "/nonexistent/Shift.so", "-"}, "", 2, "", false,
     "cannot load module /nonexistent/Shift.so"},
    {"module without the entry", {"--module", "libm.so.6"}, "", 2, "", false,
     "module libm.so.6 does not export GetOperaters"},
    {"request file missing", {"--module", "{module}", "/nonexistent/request.xml"}, "", 2, "", false,
     "cannot read request file /nonexistent/request.xml"},
    {"unknown operator", {"--module", "{module}", "--operator", "Nope"}, "<R/>", 2, "", false,
     "the module has no operator named Nope"},
    {"failure status of an operation", {"--module", "{module}", "--operator", "Raise"}, "<R/>", 2, "",
     false, "Execute failed (0x80004005): the run failed on purpose [code 42]"},
    // The response's Status decides the exit status.
    {"status 0", {"--module={module}"}, "<Service><Error/><Status>0</Status></Service>", 0,
     "<Service><Error/><Status>0</Status></Service>\n", true, ""},
    {"failure status", {"--module", "{module}", "-"},
     "<Service><Error>The DataSet isnot assigned!</Error><Status>-9007</Status></Service>", 1,
     "<Status>-9007</Status>", false, ""},
    {"only the root's own Status counts", {"--module", "{module}"},
     "<Service><Data><Status>0</Status></Data><Status>3</Status></Service>", 1, "", false, ""},
    {"declaration, document type and comments before the root", {"--module", "{module}"},
     "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE Service [<!ENTITY stdd \"|\">]>\n"
     "<!-- <Status>1</Status> --><Service a=\"x>y\"><Error/><Status> 0 </Status></Service>",
     0, "", false, ""},
    {"a response without Status", {"--module", "{module}"}, "<Service><Error/></Service>", 2,
     "<Service><Error/></Service>", false, "the response has no Status section"},
    {"an empty response", {"--module", "{module}"}, "", 2, "\n", true, "the response has no Status section"},
    {"a Status that is no number", {"--module", "{module}"}, "<Service><Status/></Service>", 2, "", false,
     "the response's Status is not a number"},
    // The host answers for a module that cannot serve or does not answer.
    {"initialisation that fails", {"--module", "{module}", "--init", "<Fail/>"}, "<R/>", 1,
     "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Service><Error>Initialize failed (0x80004005): no database "
     "on purpose</Error><Status>-1</Status></Service>\n",
     true, ""},
    {"a module past the deadline", {"--module", "{module}", "--deadline", "1", "--utf8"}, "<Stall/><Service/>", 1,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Service><Error>The request did not end within the host's "
     "deadline of 1 seconds (--deadline)</Error><Status>-1</Status></Service>\n",
     true, ""},
    {"a deadline that is no number", {"--module", "{module}", "--deadline", "soon"}, "", 2, "", false,
     "--deadline needs a number of seconds"},
    // Initialisation texts, the operator list and the operator's name.
    {"list of operators", {"--module", "{module}", "--list"}, "", 0, "GetData\nHelp\nParams\nRaise\n",
     true, ""},
    {"factory code escaped into the initialisation text",
     {"--module", "{module}", "--factory", "A&B<1>", "--operator", "params"}, "<R/>", 0,
     "<Params><Params><Factory>A&amp;B&lt;1&gt;</Factory></Params></Params>", false, ""},
    {"initialisation text passed unchanged",
     {"--module", "{module}", "--init", "<P><Factory>02</Factory></P>", "--operator", "Params"}, "<R/>",
     0, "<Params><P><Factory>02</Factory></P></Params>", false, ""},
    {"no initialisation text", {"--module", "{module}", "--operator", "Params"}, "<R/>", 0,
     "<Params></Params>", false, ""},
    // UTF-8 output.
    {"utf8 output with the declaration rewritten", {"--module", "{module}", "--utf8"},
     "<?xml version=\"1.0\" encoding=\"GB2312\"?><Service><Data>\xB0\xE0\xB4\xCE</Data>"
     "<Status>0</Status></Service>",
     0,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Service><Data>\xE7\x8F\xAD\xE6\xAC\xA1</Data>"
     "<Status>0</Status></Service>\n",
     true, ""},
    {"utf8 output adds the encoding", {"--module", "{module}", "--utf8"},
     "<?xml version='1.0' standalone='yes'?><Service><Status>0</Status></Service>", 0,
     "<?xml version='1.0' encoding=\"UTF-8\" standalone='yes'?><Service><Status>0</Status></Service>\n",
     true, ""},
    {"utf8 output of bytes outside the code page", {"--module", "{module}", "--utf8"},
     "<Service><Data>a\xFF" "b</Data><Status>0</Status></Service>", 0,
     "<Service><Data>a?b</Data><Status>0</Status></Service>\n", true, ""},
};

TEST(GatewayHost, CommandLineAndExitStatus) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, so the files of one run are not shared with the next.
    test::TestEnv env;
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      // Works on a copy, as the table is const. The 8 is the length of "{module}", and the search
      // also finds it inside an argument such as "--module={module}".
      if (size_t at = arg.find("{module}"); at != std::string::npos) arg.replace(at, 8, kModule);
      args.push_back(arg);
    }
    Outcome outcome = RunProgram(env, kGateway, args, c.input);
    EXPECT_EQ(outcome.exit_status, c.exit_status) << outcome.err;
    if (c.whole) {
      EXPECT_EQ(outcome.out, c.out);
    } else {
      EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
    }
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    // Statuses 0 and 1 mean that the host itself did its work, so it must stay silent; an
    // operator's failure such as -9007 is told by the response and the exit status alone. Only
    // status 2 comes with a message here.
    if (c.exit_status != 2) {
      EXPECT_EQ(outcome.err, "");
    }
  }
}

// A request that the input pool refuses is the requester's failure: the
// operator still runs, its response is written, the reason goes to standard
// error and the exit status is 1, whatever Status the response holds.
TEST(GatewayHost, RefusedRequestExitsWithOne) {
  const struct {
    const char* name;
    std::string response;
  } cases[] = {
      {"a response that reports the refusal",
       "<Service><Error>The request cannot be read</Error><Status>-1</Status></Service>"},
      {"a response that claims success", "<Service><Error/><Status>0</Status></Service>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestEnv env;
    // The leading <Refuse/> makes the test module's input pool refuse the request. The expected
    // output is the rest without that mark, which shows that the operator still answered.
    Outcome outcome = RunProgram(env, kGateway, {"--module", kModule}, "<Refuse/>" + c.response);
    EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, c.response + "\n") << "the operator ran and its response was written";
    // Compared as a whole, so neither a second message nor a change in the wording, the result
    // code or the error code goes unnoticed.
    EXPECT_EQ(outcome.err,
              "gateway: the request was refused: SetXML failed (0x80004005): the request is refused "
              "on purpose [code 7]\n");
  }
  // A refused request without a readable Status is still the host's failure.
  test::TestEnv env;
  // Nothing but an empty root is left after the mark, so there is no Status, and 2 takes
  // precedence over the 1 of a refusal.
  Outcome unreadable = RunProgram(env, kGateway, {"--module", kModule}, "<Refuse/><Service/>");
  EXPECT_EQ(unreadable.exit_status, 2);
  EXPECT_NE(unreadable.err.find("the response has no Status section"), std::string::npos) << unreadable.err;
}

// The host takes the module's answers: the code page the module names, not
// SHIFT_CODEPAGE (the test module names SHIFT_TEST_CODEPAGE's), and the
// Status the module gives, not the one the response's text holds (the test
// module gives that of a "StatusOfModule" element when there is one).
TEST(GatewayHost, AnswersAreTheModules) {
  setenv("SHIFT_CODEPAGE", "GBK", 1);
  setenv("SHIFT_TEST_CODEPAGE", "ISO-8859-1", 1);
  {
    test::TestEnv env;
    Outcome latin = RunProgram(env, kGateway, {"--module", kModule, "--utf8"},
                               "<Service><Data>caf\xE9</Data><Status>0</Status></Service>");
    EXPECT_EQ(latin.exit_status, 0) << latin.err;
    EXPECT_EQ(latin.out, "<Service><Data>caf\xC3\xA9</Data><Status>0</Status></Service>\n");
  }
  unsetenv("SHIFT_TEST_CODEPAGE");

  const struct {
    const char* response;
    int exit_status;
  } cases[] = {
      {"<Service><Status>0</Status><StatusOfModule>3</StatusOfModule></Service>", 1},
      {"<Service><Status>5</Status><StatusOfModule>0</StatusOfModule></Service>", 0},
      {"<Service><StatusOfModule>-9</StatusOfModule></Service>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    test::TestEnv env;
    Outcome outcome = RunProgram(env, kGateway, {"--module", kModule}, c.response);
    EXPECT_EQ(outcome.exit_status, c.exit_status) << outcome.err;
    EXPECT_EQ(outcome.out, std::string(c.response) + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// A module of an earlier revision of the interface lacks the slots the
// host calls: the host refuses it with a message and exit status 2 before
// it calls any of them, in the one-shot run and as a service.
TEST(GatewayHost, ModulesOfAnEarlierRevisionAreRefused) {
  setenv("SHIFT_TEST_REVISION", "3", 1);
  {
    test::TestEnv env;
    Outcome outcome = RunProgram(env, kGateway, {"--module", kModule}, "<Service><Status>0</Status></Service>");
    EXPECT_EQ(outcome.exit_status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("implements an earlier revision of the interface than this host needs (4)"),
              std::string::npos)
        << outcome.err;
    Outcome served = RunProgram(env, kGateway, {"serve", "--listen", "127.0.0.1:0", "--module", kModule}, "");
    EXPECT_EQ(served.exit_status, 2) << served.err;
    EXPECT_NE(served.err.find("implements an earlier revision"), std::string::npos) << served.err;
  }
  unsetenv("SHIFT_TEST_REVISION");
  test::TestEnv env;
  EXPECT_EQ(RunProgram(env, kGateway, {"--module", kModule}, "<Service><Status>0</Status></Service>").exit_status, 0);
}

// Installed as <root>/bin/gateway, the host loads <root>/Modi/Shift.so and
// points the module at <root>/settings.ini when that file exists.
TEST(GatewayHost, InstallationLayout) {
  test::TestEnv env;
  std::string gateway = env.Root() + "bin/gateway";
  // The host is run from a copy because its default paths start from its own folder. copy_file
  // creates no folders, so bin/ and later Modi/ must already exist below the root.
  fs::copy_file(kGateway, gateway);

  // Must run before the module is copied, as it checks the failure. The expected message also
  // shows the default path: the host's folder followed by "../Modi/Shift.so", with the ".." left
  // in.
  Outcome missing = RunProgram(env, gateway, {"--operator", "Params"}, "<R/>");
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("cannot load module " + env.Root() + "bin/../Modi/Shift.so"),
            std::string::npos)
      << missing.err;

  fs::copy_file(kModule, env.Root() + "Modi/Shift.so");
  // Run while settings.ini does not exist yet, so the module has to report an empty settings path;
  // writing the file earlier would spoil this check.
  Outcome without_settings = RunProgram(env, gateway, {"--operator", "Params"}, "<R/>");
  EXPECT_EQ(without_settings.exit_status, 0) << without_settings.err;
  EXPECT_NE(without_settings.out.find("<Settings></Settings>"), std::string::npos) << without_settings.out;

  env.WriteFile("settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + env.Root() + "\n");
  std::string request = env.WriteFile("request.xml", "<Service><Status>0</Status></Service>");
  // Standard input is empty here and the request is named as a file instead, the form the other
  // successful runs do not use.
  Outcome with_settings = RunProgram(env, gateway, {"--operator", "Params", request}, "");
  EXPECT_EQ(with_settings.exit_status, 0) << with_settings.err;
  // The path is expected as the host joins it, with "bin/.." unresolved; a host that normalised it
  // would fail here.
  EXPECT_NE(with_settings.out.find("<Settings>" + env.Root() + "bin/../settings.ini</Settings>"),
            std::string::npos)
      << with_settings.out;

  // Without --operator the request comes back unchanged, so the operator run by default is the
  // echoing GetData, here with the module found by its default path.
  Outcome echo = RunProgram(env, gateway, {request}, "");
  EXPECT_EQ(echo.exit_status, 0) << echo.err;
  EXPECT_EQ(echo.out, "<Service><Status>0</Status></Service>\n");
}

}  // namespace
}  // namespace shift
