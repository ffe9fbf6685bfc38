/*
 * Turns a failed libpq call into the driver's one exception type. Raise takes the SQLSTATE and
 * message from the result when there is one, otherwise from the connection, and fills any gap with
 * defaults. It always throws and never clears the result, which stays the caller's to free.
 */
#include "platform/drivers/postgres/Libpq.h"

#include "platform/CodePage.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/postgres/Backend.h"

namespace shift::db::postgres {

std::string TrimmedMessage(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void PgSession::Raise(const pg_result* result, std::string_view what) {
  const bool broken = conn_ == nullptr || Pq().status(conn_) == CONNECTION_BAD;
  const char* state = result != nullptr ? Pq().resultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state != nullptr ? state : "";
  std::string text;
  if (result != nullptr) {
    const char* primary = Pq().resultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // The primary field is the bare message; the full text, with its severity prefix, serves only
    // when that field is missing.
    text = TrimmedMessage(primary != nullptr ? primary : Pq().resultErrorMessage(result));
  }
  if (text.empty()) text = conn_ != nullptr ? TrimmedMessage(Pq().errorMessage(conn_)) : "no connection to the server";
  if (sqlstate.empty()) sqlstate = broken ? "08006" : "HY000";
  EDatabaseError::Kind kind = pg::KindOfDiagnostic(sqlstate, text);
  // A lost connection outranks what the SQLSTATE says, because Execute reconnects only on
  // kConnection.
  if (broken) kind = EDatabaseError::kConnection;
  std::string entry = "[" + sqlstate + "] " + codepage::FromUtf8(text);
  std::vector<EDatabaseError::Item> items{{0, entry}};
  if (result != nullptr)
    if (const char* detail = Pq().resultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
      items.push_back({0, "[" + sqlstate + "] " + codepage::FromUtf8(TrimmedMessage(detail))});
  // Added after the item was built, so only the headline names the step: "[42601] syntax error
  // (execute)" against an item "[42601] syntax error".
  if (!what.empty()) entry += " (" + std::string(what) + ")";
  EDatabaseError error(std::move(entry), std::move(items), kind);
  // Class 42 (syntax error or access rule violation) is the server's
  // judgement of the statement's text; any other may quote a value.
  error.SetAboutTheTextOnly(kind == EDatabaseError::kStatement && sqlstate.compare(0, 2, "42") == 0);
  throw error;
}

}  // namespace shift::db::postgres
