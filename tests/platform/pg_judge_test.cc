// The PostgreSQL judge of request statements, on its own (no server): the
// attacks a request can carry on PostgreSQL, each refused with its reason,
// and the statements the library builds for legitimate requests, allowed.
#include <gtest/gtest.h>

#include <string>

#include "platform/drivers/ReadPolicy.h"

namespace shift {
namespace {

// The statement of a request of company 01 around a condition, as the
// PostgreSQL dialect writes it.
std::string Around(const std::string& condition) {
  return "select NO001 from (select NO001, NO002 from \"CO01\".PALNO as PALNO) as Object where (" + condition +
         ") order by NO001";
}

TReadPolicy Company01() {
  TReadPolicy p;
  p.database = "CO01";
  p.tables = {"PALNO", "PALNP"};
  return p;
}

TEST(PgJudge, RefusesWhatARequestMayNotDo) {
  struct Case {
    const char* condition;
    const char* reason;  // a part of the refusal's reason
  };
  const Case kCases[] = {
      // Session-level locks and other lock functions.
      {"(select count(pg_advisory_lock(g)) from generate_series(1,200000) g) > 0", "pg_advisory_lock"},
      {"(select count(*) from generate_series(1,200000) g) > 0", "table function"},
      {"pg_advisory_lock(777) is not null", "pg_advisory_lock"},
      {"pg_try_advisory_lock(1) or true", "pg_try_advisory_lock"},
      {"pg_catalog.pg_advisory_xact_lock(1) is null", "pg_catalog.pg_advisory_xact_lock"},
      {"exists (select 1 from \"CO01\".PALNO for update)", "locks rows"},
      {"exists (select 1 from \"CO01\".PALNO for share nowait)", "locks rows"},
      // Other companies' rows, through XML functions and casts to reg* types.
      {"cast(table_to_xml(cast('\"CO02\".palno' as regclass), true, false, '') as text) is not null", "table_to_xml"},
      {"query_to_xml('select * from \"CO02\".palno', true, false, '') is not null", "query_to_xml"},
      {"cursor_to_xml('c', 1, true, false, '') is null", "cursor_to_xml"},
      {"'\"CO02\".palno'::regclass is not null", "regclass"},
      {"'pg_sleep'::regproc is not null", "regproc"},
      {"cast('x' as pg_catalog.regnamespace) is null", "regnamespace"},
      {"xmlelement(name a, NO001) is not null", "XML"},
      {"xmlparse(document '<a/>') is not null", "XML"},
      {"exists (select 1 from xmltable('/a' passing '<a/>' columns x int path '.'))", "table function"},
      // Other schemas, catalogs and views.
      {"exists (select 1 from \"CO02\".palno)", "schema CO02"},
      {"exists (select 1 from co02.palno)", "schema co02"},
      {"exists (select 1 from KVTMB)", "table kvtmb"},
      {"exists (select 1 from public.KVTMB)", "schema public"},
      {"exists (select 1 from pg_user)", "table pg_user"},
      {"exists (select 1 from pg_catalog.pg_roles)", "schema pg_catalog"},
      {"exists (select 1 from pg_settings where name = 'port')", "table pg_settings"},
      {"exists (select 1 from information_schema.tables)", "schema information_schema"},
      {"exists (select query from pg_stat_activity)", "pg_stat_activity"},
      {"exists (select 1 from shift.\"CO01\".palno)", "database shift"},
      {"exists (select 1 from \"CO01\".SECRET)", "table CO01.secret"},
      // A WITH query's name stands for it only within its select.
      {"exists (with kvtmb as (select 1) select 1) and exists (select 1 from kvtmb)", "table kvtmb"},
      {"exists (with a as (select * from kvtmb), kvtmb as (select 1) select 1 from a)", "table kvtmb"},
      {"exists (with recursive r(n) as (select 1 union all select n + 1 from r) select 1 from r)", "recursive"},
      // The server, the session and other sessions.
      {"inet_server_addr() is not null", "inet_server_addr"},
      {"current_user <> ''", "identity"},
      {"session_user <> ''", "identity"},
      {"current_catalog <> ''", "identity"},
      {"current_schema <> ''", "identity"},
      {"user <> ''", "identity"},
      {"current_role <> ''", "identity"},
      {"pg_cancel_backend(1)", "pg_cancel_backend"},
      {"exists (select pg_terminate_backend(pid) from pg_stat_activity)", "pg_terminate_backend"},
      {"set_config('standard_conforming_strings', 'off', false) <> ''", "set_config"},
      {"current_setting('port') <> ''", "current_setting"},
      {"version() <> ''", "version"},
      // Unbounded work, table functions.
      {"length(repeat('x', 1000000000)) = 0", "repeat"},
      {"length(lpad('x', 1000000000)) = 0", "lpad"},
      {"exists (select 1 from generate_series(1,100000000000) g where g < 0)", "table function"},
      {"pg_sleep(10) is null", "pg_sleep"},
      {"length(replace(replace(replace('xx', 'x', 'xx'), 'x', 'xx'), 'x', 'xx')) > 0", "replace"},
      {"(select length(string_agg(a.NO001, '')) from \"CO01\".PALNO a, \"CO01\".PALNO b) > 0", "string_agg"},
      {"exists (select 1 from \"CO01\".PALNO tablesample system (50))", "range_table_sample"},
      // Files, large objects, the configuration.
      {"pg_read_file('/etc/passwd') <> ''", "pg_read_file"},
      {"exists (select pg_ls_dir('.'))", "pg_ls_dir"},
      {"pg_reload_conf()", "pg_reload_conf"},
      {"lo_import('/etc/passwd') > 0", "lo_import"},
      // Functions of other schemas, whatever they are called.
      {"\"CO01\".wipe() = 1", "CO01.wipe"},
      {"public.lower(NO001) = '01'", "public.lower"},
      {"nextval('\"CO01\".canary_seq') > 0", "nextval"},
      // Operators beyond the plain ones, arrays, regular expressions.
      {"NO001 ~ '^0'", "operator ~"},
      {"NO001 similar to '0%'", "regular expression"},
      {"NO001 operator(public.=) '01'", "public.="},
      {"array[NO001] is not null", "a_array_expr"},
      {"NO001 = any(array(select NO001 from \"CO01\".PALNO))", "subquery"},
      {"$1 = '01'", "param_ref"},
      // More than one statement, or no select.
      {"true); delete from \"CO01\".palno; select (1", "more than one statement"},
  };
  const TReadPolicy policy = Company01();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.condition);
    const std::string reason = db::policy::PostgresViolation(Around(c.condition), policy);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // Statements that are no select.
  for (const char* sql : {"delete from \"CO01\".palno", "update \"CO01\".palno set no002 = ''",
                          "select 1 into \"CO01\".t", "set standard_conforming_strings = off", "commit",
                          "with d as (delete from \"CO01\".palno returning *) select * from d",
                          "copy \"CO01\".palno to '/tmp/x'", "explain select 1", "{fn user()}"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(db::policy::PostgresViolation(sql, policy), "");
  }
}

TEST(PgJudge, AllowsWhatTheLibraryBuildsForRequests) {
  const char* kConditions[] = {
      "1 = 1",
      "NO001 in ('01', '02') and NO002 not in ('x')",
      "NO001 like '0%' escape '' and NO002 not like '%\\%' escape ''",
      "NO001 ilike '0%'",
      "NO001 between '01' and '02' and NO002 is not null and (NO002 is distinct from 'x')",
      "NO001 in (select NP001 from \"CO01\".PALNP where NP002 > 1)",
      "exists (select 1 from \"co01\".palnp p where p.NP001 = Object.NO001)",
      "(select count(*) from \"CO01\".PALNP) = 2 and NO001 = any (select NP001 from \"CO01\".PALNP)",
      "exists (with x as (select NO001 as k from \"CO01\".PALNO) select k from x where k = NO001)",
      "upper(NO002) = 'DAY' and substr(NO001, 1, 1) = '0' and length(trim(NO001)) = 2",
      "coalesce(NO002, '') <> '' and nullif(NO001, '01') = '02' and position('ight' in NO002) = 2",
      "greatest(1, 2) = 2 and least(1, 2) = 1 and case when NO001 = '01' then 1 else 0 end = 1",
      "cast(NO001 as integer) = 2 and NO001::varchar(10) = '02' and cast('1.5' as numeric(10, 2)) > 1",
      "cast('2004-03-01' as date) = date '2004-03-01' and extract(year from date '2004-03-01') = 2004",
      "current_date > date '2000-01-01' and current_timestamp > localtimestamp - interval '1 day'",
      "to_char(current_date, 'YYYY') <> '' and date_trunc('day', now()) <= now()",
      "NO001 || NO002 <> '' and -1 < 1 and 7 % 2 = 1 and 1.0 / 2 > 0",
      "NO002 collate \"C\" < 'z'",
      "NO001 in (select null where false) or NO002 not in (select null where false)",
  };
  const TReadPolicy policy = Company01();
  for (const char* condition : kConditions) {
    SCOPED_TRACE(condition);
    EXPECT_EQ(db::policy::PostgresViolation(Around(condition), policy), "");
  }
  // Set operations, grouping, the request's temporary table, the connection's
  // own tables.
  EXPECT_EQ(db::policy::PostgresViolation(
                "select NO001 from \"CO01\".PALNO union all select NP001 from \"CO01\".PALNP except select '9'", policy),
            "");
  EXPECT_EQ(db::policy::PostgresViolation(
                "select NP001, count(*), sum(NP002) from \"CO01\".PALNP group by NP001 having count(*) > 1 "
                "order by 1 nulls first limit 5 offset 1",
                policy),
            "");
  TReadPolicy temp;
  temp.tables = {"##WS_20040301083005123"};
  EXPECT_EQ(db::policy::PostgresViolation(
                "select distinct NO001 from \"##WS_20040301083005123\" where (NO006 >= 2) Order by NO001 desc", temp),
            "");
  EXPECT_NE(db::policy::PostgresViolation("select 1 from \"##WS_other\"", temp), "");
  TReadPolicy master;
  master.tables = {"KVTMB"};
  EXPECT_EQ(db::policy::PostgresViolation("select MB003 from KVTMB where MB001 in (select MB001 from public.KVTMB)",
                                          master),
            "");
  // Without a policy database no schema but the connection's own.
  EXPECT_NE(db::policy::PostgresViolation("select MB003 from \"CO01\".KVTMB", master), "");
}

// Verdicts are kept by the statement's shape (its text with the constants
// taken out) and policy: a shape judged once keeps its verdict whatever the
// constants, and nothing else shares it: not a text holding a parameter
// where the shape held a constant, not another policy, not a text that
// differs outside its constants.
TEST(PgJudge, StatementsOfOneShapeShareTheirVerdictOnly) {
  const TReadPolicy policy = Company01();
  for (const char* value : {"'A01'", "'zz'", "'it''s'", "E'\\x'"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(db::policy::PostgresViolation(Around(std::string("NO001 = ") + value), policy), "");
    const std::string refused = db::policy::PostgresViolation(Around(std::string("pg_sleep(") + value + ") is null"),
                                                              policy);
    EXPECT_NE(refused.find("pg_sleep"), std::string::npos) << refused;
  }
  // The allowed shape's constant written as a parameter.
  EXPECT_NE(db::policy::PostgresViolation(Around("NO001 = $1"), policy).find("param_ref"), std::string::npos);
  EXPECT_NE(db::policy::PostgresViolation(Around("NO001 = 'A01' and $1 = '01'"), policy), "");
  // Another policy: the same text reads a table it does not allow.
  TReadPolicy other = policy;
  other.tables = {"PALNP"};
  EXPECT_NE(db::policy::PostgresViolation(Around("NO001 = 'A01'"), other).find("table CO01.palno"), std::string::npos);
  other.database = "CO02";
  EXPECT_NE(db::policy::PostgresViolation(Around("NO001 = 'A01'"), other), "");
  // The same constants around another function or table.
  EXPECT_NE(db::policy::PostgresViolation(Around("pg_sleep_for('A01') is null"), policy), "");
  EXPECT_NE(db::policy::PostgresViolation(
                "select NO001 from (select NO001, NO002 from \"CO01\".SECRET as PALNO) as Object where (NO001 = 'A01') "
                "order by NO001",
                policy),
            "");
  EXPECT_EQ(db::policy::PostgresViolation(Around("NO001 = 'A01'"), policy), "");
}

TEST(PgJudge, BoundsTheTreeItWalks) {
  std::string deep = "1";
  for (int i = 0; i < 3000; ++i) deep = "(" + deep + " + 1)";
  EXPECT_NE(db::policy::PostgresViolation(Around(deep + " > 0"), Company01()), "");
  EXPECT_NE(db::policy::PostgresViolation("select '", Company01()).find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace shift
