/*
 * Keeps one test's library installation together: construction redirects the settings variable,
 * writes the configuration if asked and then starts the library, and destruction stops the library
 * before the variable goes back. The SQLite helpers open a connection of their own for each call
 * and close it on return. Pools get their parameters as copies that outlive the scope.
 */
#include "tests/common/LibraryScope.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <deque>

#include "data/GlobleParams.h"
#include "data/Trace.h"

namespace shift::test {

namespace {

constexpr const char kSettingsVariable[] = "SHIFT_SETTINGS_FILE";

// Closes the connection on every way out, a throw included. A failed sqlite3_open can still leave
// a handle that must be closed, and closing null does nothing.
struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK) throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

}  // namespace

LibraryScope::LibraryScope(const LibraryOptions& options) {
  // env_ is built before this body runs, so the value saved is the one in force after TestEnv's
  // constructor.
  if (const char* old = std::getenv(kSettingsVariable)) {
    had_settings_ = true;
    saved_settings_ = old;
  }
  setenv(kSettingsVariable, (env_.Root() + "no-settings.ini").c_str(), 1);
  if (options.write_config) WriteConfig(options);
  if (options.initialize) LibraryInitialize();
}

LibraryScope::~LibraryScope() {
  LibraryFinalize();
  if (had_settings_)
    setenv(kSettingsVariable, saved_settings_->c_str(), 1);
  else
    unsetenv(kSettingsVariable);
}

void LibraryScope::WriteConfig(const LibraryOptions& options) {
  std::string text = "[Options]\r\nKeepLog=";
  text += options.keep_log ? "1" : "0";
  text += "\r\n" + options.options;
  text += "[Connection]\r\nProvider=" + options.connection + "\r\n";
  env_.WriteFile("GatewayConfig.ini", text);
}

std::string LibraryScope::CreateDatabase(const std::string& relative, const std::string& script) {
  std::filesystem::path path = std::filesystem::path(env_.Root()) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  Db db;
  Check(sqlite3_open(path.c_str(), &db.handle), db.handle, "open " + path.string());
  char* error = nullptr;
  if (sqlite3_exec(db.handle, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("script in " + relative + ": " + message);
  }
  return path.string();
}

std::string LibraryScope::QueryDatabase(const std::string& relative, const std::string& sql) {
  std::filesystem::path path = std::filesystem::path(env_.Root()) / relative;
  Db db;
  Check(sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr), db.handle,
        "open " + path.string());
  sqlite3_stmt* stmt = nullptr;
  Check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &stmt, nullptr), db.handle, sql);
  std::string result;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
    result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The column pointer dies with the statement, so the text was copied into result first; the
  // statement has to go before Db closes the connection.
  sqlite3_finalize(stmt);
  return result;
}

std::string LibraryScope::AlertLogText(const std::string& name) {
  return env_.ReadFile("bin/Log/Alert_" + name + "_20040301.log");
}

std::string LibraryScope::TraceText() {
  std::string text;
  env_.target()->ReadFile(TraceFileName(), &text);
  return text;
}

void Bind(TBasePool& pool) {
  // A deque leaves its elements in place when push_back adds more, so the pointers handed to
  // earlier pools stay valid.
  static std::deque<TRequestParams> kept;
  kept.push_back(Params());
  pool.Params = &kept.back();
}

TRequestParams Params() { return GlobleParams != nullptr ? TRequestParams::Save(*GlobleParams) : TRequestParams(); }

}  // namespace shift::test
