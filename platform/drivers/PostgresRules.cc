/*
 * Holds the texts that set up, limit and reset a PostgreSQL session, and judges the server's
 * answers and failures. The answer to one text often feeds the next step: the settings read after
 * connecting become the restore query, which ResetTexts puts last and whose answer CheckReset
 * tests. Checks that find the session unfit end in Unfit, so they surface as connection failures.
 * Nothing here talks to the server; callers send the texts and must keep their order.
 */
#include "platform/drivers/PostgresRules.h"

#include "platform/CodePage.h"

namespace shift::db::pg {

namespace {

// Only `text` is lowered, so `part` must be given in lower case to match.
bool Contains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) {
      char a = text[i + k], b = part[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

[[noreturn]] void Unfit(const std::string& message) {
  throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
}

}  // namespace

EDatabaseError::Kind KindOfDiagnostic(std::string_view sqlstate, std::string_view message) {
  if (sqlstate.substr(0, 2) == "08") return EDatabaseError::kConnection;
  // PostgreSQL: administrator shutdown, crash shutdown, cannot connect now.
  if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") return EDatabaseError::kConnection;
  // The general error with which drivers (psqlODBC among them) report a
  // connection that the server closed.
  if (sqlstate == "HY000" || sqlstate.empty()) {
    for (std::string_view lost : {"server closed the connection", "connection to the server was lost",
                                  "no connection to the server", "could not send data to server",
                                  "could not receive data from server", "connection is not open",
                                  "the connection has been lost", "terminating connection"})
      if (Contains(message, lost)) return EDatabaseError::kConnection;
  }
  if (sqlstate == "HYT00" || sqlstate == "HYT01" || sqlstate == "57014") return EDatabaseError::kDeadline;
  return EDatabaseError::kStatement;
}

EDatabaseError JudgeRunFailure(const EDatabaseError& failure, double elapsed_seconds, int timeout_seconds) {
  // The 0.1 s allows for clocks that differ slightly: under a 5 s timeout, a cancel after 4.95 s
  // stays a deadline, one after 4.8 s becomes a statement failure. With no timeout set, each
  // cancellation is a statement failure.
  if (failure.FailureKind() == EDatabaseError::kDeadline &&
      (timeout_seconds == 0 || elapsed_seconds + 0.1 < timeout_seconds))
    return EDatabaseError(failure.Message() + " (cancelled before the deadline)", failure.Errors(),
                          EDatabaseError::kStatement);
  return failure;
}

const std::vector<LibpqOption>& SessionOptions() {
  // An idle connection whose peer is gone fails after about 10 + 3 * 5 = 25 s; unacknowledged data
  // may wait 30000 ms.
  static const std::vector<LibpqOption> kOptions = {
      {"options", "-c standard_conforming_strings=on"},
      {"keepalives", "1"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "30000"},
  };
  return kOptions;
}

// The answer is `reason|role`, with nothing before the bar for an ordinary login. session_user is
// the role that logged in, which SET ROLE does not change.
const char kLoginQuery[] =
    "SELECT CASE WHEN rolsuper THEN 'a superuser' WHEN rolbypassrls THEN 'allowed to bypass row-level security' "
    "ELSE '' END || '|' || rolname FROM pg_roles WHERE rolname = session_user";
const char kStandardLiteralsSet[] = "SET standard_conforming_strings = on";
const char kStandardLiteralsShow[] = "SHOW standard_conforming_strings";
// The settings the session holds after it was set up (a driver's own, such
// as psqlODBC's DateStyle and extra_float_digits, and the one above) are
// what every request finds.
const char kSettingsQuery[] =
    "SELECT string_agg(format('(%L, %L)', name, setting), ', ') FROM pg_settings "
    "WHERE source = 'session' AND name <> 'statement_timeout'";

void CheckLogin(const std::string& answer) {
  // The first bar is the separator, as no reason contains one; a role name holding "|" stays
  // whole.
  const size_t bar = answer.find('|');
  if (bar == 0 || bar == std::string::npos) return;
  Unfit("The PostgreSQL login " + codepage::FromUtf8(answer.substr(bar + 1)) + " is " + answer.substr(0, bar) +
        ": such a login passes the server's access rules, and the library refuses it "
        "([Options] AllowPrivilegedLogin=1 allows it; unsafe)");
}

void CheckStandardLiterals(const std::string& answer) {
  if (answer != "on")
    Unfit("The PostgreSQL session does not keep standard_conforming_strings on (it is " + answer +
          "): its string literals cannot be written safely");
}

// `settings` is a ready list of quoted pairs, such as `('DateStyle', 'ISO, MDY')`, and goes into
// the text as it is. The false makes set_config last beyond the transaction. The answer joins the
// count and the literal setting: two settings restored give `2on`.
std::string RestoreQuery(const std::string& settings) {
  return "SELECT count(set_config(n, s, false)) || current_setting('standard_conforming_strings') FROM (VALUES " +
         (settings.empty() ? std::string("('standard_conforming_strings', 'on')") : settings) + ") AS v(n, s)";
}

std::vector<std::string> ResetTexts(const std::string& restore_query) {
  // The restore query must come after RESET ALL, which would otherwise undo what it put back.
  return {"SELECT pg_advisory_unlock_all()", "RESET ALL", restore_query};
}

void CheckReset(const std::string& answer) {
  // Only the ending is compared because the count stands before it: `2on` passes, `2off` does not.
  // The size test keeps the subtraction from wrapping on a short answer.
  if (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "on") != 0)
    Unfit("The PostgreSQL session does not keep standard_conforming_strings on after a reset");
}

std::string TimeoutText(int seconds, int session_seconds, bool in_transaction) {
  // With -1 for an unknown session value, 0 seconds still sends a text, which clears whatever
  // timeout is there.
  if (seconds == session_seconds && seconds == 0) return {};
  // The server reads a bare number as milliseconds, so 5 gives 5000. Widening comes before the
  // product, which could overflow an int.
  const std::string ms = std::to_string(static_cast<long long>(seconds) * 1000);
  return (in_transaction ? "SET LOCAL statement_timeout = " : "SET statement_timeout = ") + ms;
}

// The three texts must name the same savepoint. Rolling back to it undoes a read-only mode set
// after it, but leaves the savepoint in place, so a release has to follow.
const char kReadOnlySavepoint[] = "SAVEPOINT shift_read_only";
const char kReadOnlySavepointRollback[] = "ROLLBACK TO SAVEPOINT shift_read_only";
const char kReadOnlySavepointRelease[] = "RELEASE SAVEPOINT shift_read_only";
const char kReadOnlyTransaction[] = "SET TRANSACTION READ ONLY";
const char kReadOnlyBegin[] = "BEGIN TRANSACTION READ ONLY";

}  // namespace shift::db::pg
