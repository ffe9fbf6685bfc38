// The library as a loaded module sees it, for one test: a TestEnv
// installation (fixed clock, every folder below a temporary root), an
// optional "GatewayConfig.ini" at the installation root, and the data access
// unit initialised (GlobleParams with its data controller) for the life of
// the scope.
//
//   LibraryScope lib(LibraryOptions().Connection("Provider=SQLite;Data Source=Data/master.db"));
//   lib.CreateDatabase("Data/master.db", "create table KVTMB(...); ...");
//   GlobleParams->DataController->QueryData(...);
//
// The scope points the deployment settings file at a missing file below the
// root, so no installation folder is recorded and the alert logs go to
// <root>/bin/Log/ (AlertLogText reads them).
#ifndef SHIFT_TESTS_COMMON_LIBRARYSCOPE_H_
#define SHIFT_TESTS_COMMON_LIBRARYSCOPE_H_

#include <optional>
#include <string>
#include <utility>

#include "data/RequestParams.h"
#include "pools/BasePool.h"
#include "tests/common/TestEnv.h"

namespace shift::test {

struct LibraryOptions {
  // The [Connection] Provider value; no configuration file at all when
  // `write_config` is false.
  std::string connection;
  // [Options] KeepLog.
  bool keep_log = true;
  // Further lines of the [Options] section, each ending with "\n".
  std::string options;
  bool write_config = true;
  // Run LibraryInitialize in the constructor (else the test calls it).
  bool initialize = true;

  // Setters for one-line options (designated initializers that leave fields
  // out draw -Wmissing-field-initializers from g++ 12).
  LibraryOptions& Connection(std::string text) {
    connection = std::move(text);
    return *this;
  }
  LibraryOptions& KeepLog(bool on) {
    keep_log = on;
    return *this;
  }
  LibraryOptions& Options(std::string lines) {
    options = std::move(lines);
    return *this;
  }
  LibraryOptions& NoConfig() {
    write_config = false;
    return *this;
  }
  LibraryOptions& NoInitialize() {
    initialize = false;
    return *this;
  }
};

class LibraryScope {
 public:
  explicit LibraryScope(const LibraryOptions& options = {});
  // Runs LibraryFinalize, then removes the installation.
  ~LibraryScope();
  LibraryScope(const LibraryScope&) = delete;
  LibraryScope& operator=(const LibraryScope&) = delete;

  TestEnv& Env() { return env_; }
  const std::string& Root() const { return env_.Root(); }

  // (Re)writes GatewayConfig.ini at the root.
  void WriteConfig(const LibraryOptions& options);
  // Creates the SQLite database file `relative` below the root (replacing
  // one that exists) and runs `script` in it. Throws std::runtime_error with
  // SQLite's message when the script fails.
  std::string CreateDatabase(const std::string& relative, const std::string& script);
  // Runs `sql` in an existing database file below the root and returns the
  // first column of the first row as text ("" when there is none).
  std::string QueryDatabase(const std::string& relative, const std::string& sql);

  // The "ProgramList" alert log of the fixed test day; "" when missing.
  std::string AlertLogText(const std::string& name = "ProgramList");
  // The trace file of the module; "" when missing.
  std::string TraceText();

 private:
  TestEnv env_;
  std::optional<std::string> saved_settings_;
  bool had_settings_ = false;
};

// The request parameters that the global parameters hold now (those the
// test set there), as the lower layers are given them; the initial ones
// before the library is initialised.
TRequestParams Params();
// Gives `pool` (and, through a buffer pool, its sections) a copy of
// Params() to read and write with, kept until the process ends.
void Bind(TBasePool& pool);

}  // namespace shift::test

#endif  // SHIFT_TESTS_COMMON_LIBRARYSCOPE_H_
