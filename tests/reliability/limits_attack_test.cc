// Requests that try to make the module work without end, build huge
// values, or slip past the reader: each ends within its bound, refused or
// answered with a failure and never with rows it was not asked for, and the
// next ordinary request is served as before.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/reliability/attack_fixture.h"

namespace shift::test {
namespace {

// One word of the Error section that says why a request was stopped.
bool NamesTheReason(const std::string& error) {
  // Only A to Z are lowered, so bytes outside ASCII pass unchanged and the words in the list have
  // to be written in lower case. Matching is by substring, which lets a stem stand for its forms:
  // "refus" is found in both "Refused" and "refusal".
  std::string lower = error;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* word : {"timeout", "deadline", "interrupt", "not authorized", "authoriz", "refus",
                           "too big", "too large", "limit", "not allowed", "denied", "prohibited"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

class BoundedWorkTest : public AttackTest {
 protected:
  BoundedWorkTest() {
    // Statements get one second, the engine's temporary files 64 MB.
    business_.reset();
    lib_.WriteConfig(
        LibraryOptions().Connection(kConnection).Options("CommandTimeout=1\r\nMaxTempBytes=67108864\r\n"));
    LibraryFinalize();
    LibraryInitialize();
    NewBusiness();
  }
};

// The "Data" section of a response.
std::string DataOf(const std::string& response) {
  // The result keeps the opening tag and stops before the closing one. A response without the
  // section comes back whole behind a marker, so a comparison with real data fails and the failure
  // message shows what was answered.
  const size_t start = response.find("<Data>");
  const size_t end = response.find("</Data>");
  if (start == std::string::npos || end == std::string::npos) return "(no data) " + response;
  return response.substr(start, end - start);
}

struct WorkCase {
  const char* name;
  std::string condition;
};

TEST_F(BoundedWorkTest, ExpensiveAgentConditionsStopAtTheDeadline) {
  const long start_peak = PeakMegabytes();
  std::string replaces = "printf('%.*c', 1000, 'x')";
  for (int i = 0; i < 9; ++i) replaces = "replace(" + replaces + ", 'x', 'xxxxxxxxxx')";
  std::string substrs = "printf('%.*c', 1000000, 'x')";
  for (int i = 0; i < 8; ++i) substrs = "substr(replace(" + substrs + ", 'x', 'xx'), 2)";
  std::string doubled = "'xxxxxxxxxxxxxxxx'";
  // 16 * 2^23 bytes: twice the largest value a statement may build, within
  // the depth the engine's parser takes.
  for (int i = 0; i < 23; ++i) doubled = "replace(" + doubled + ", 'x', 'xx')";
  std::string cross = "exists (select 1 from $$PALNO t0";
  std::string names = "t0.NO002";
  for (int i = 1; i < 16; ++i) {
    const std::string t = "t" + std::to_string(i);
    cross += (i % 2 == 0 ? ", $$PALNO " : ", $$PALNP ") + t;
    names += " || " + t + (i % 2 == 0 ? ".NO002" : ".NP004");
  }
  cross += " where " + names + " = 'never')";
  // Texts of 8^k letters from a few bytes, and one call on them whose work
  // is the product of its arguments' lengths: minutes inside one call of
  // the engine's own functions.
  auto letters = [](int power) {
    std::string text = "'a'";
    for (int i = 0; i < power; ++i) text = "replace(" + text + ", 'a', 'aaaaaaaa')";
    return text;
  };
  const std::string mega = letters(6) + " || " + letters(6) + " || " + letters(6) + " || " + letters(6);
  const std::string most = letters(6) + " || " + letters(6) + " || " + letters(6);
  const std::string long_pattern = "'%' || " + Repeat(letters(3) + " || ", 7);
  std::string cjk = "'\xC8\xD5'";
  for (int i = 0; i < 4; ++i) cjk = "replace(" + cjk + ", '\xC8\xD5', '" + Repeat("\xC8\xD5", 8) + "')";
  const std::vector<WorkCase> cases = {
      {"instr of a long needle", "instr(" + mega + ", " + letters(6) + " || 'b') = 0"},
      {"replace of a long pattern", "length(replace(" + mega + ", " + letters(6) + " || 'b', 'x')) > 0"},
      {"like with a long pattern", "NO001 || " + most + " like " + long_pattern + "'b'"},
      {"glob with a long pattern", "NO001 || " + most + " glob '*' || " + Repeat(letters(3) + " || ", 7) + "'b'"},
      {"like with an escape", "NO001 || " + most + " like " + long_pattern + "'!%' escape '!'"},
      {"trim by a long set", "length(trim(" + mega + ", " + cjk + " || 'a')) >= 0"},
      {"rtrim by a long set", "length(rtrim(" + mega + ", " + cjk + " || 'a')) >= 0"},
      {"ten long calls in one step", [&] {
         std::string calls = "1 = 1";
         for (int i = 0; i < 10; ++i) calls += " and instr(" + letters(6) + " || " + letters(6) + ", " + letters(5) + " || 'b" + std::to_string(i) + "') = 0";
         return calls;
       }()},
      {"an IN list of 2M items", "NO001 in (" + Repeat("'a',", 2 << 20) + "'b')"},
      {"127 values of 2 MB", [&] {
         std::string args;
         for (int i = 0; i < 127; ++i)
           args += (i ? ", " : "") + Repeat(letters(6) + " || ", 6) + letters(6) + " || '" + std::to_string(i) + "'";
         return "length(max(" + args + ")) > 0";
       }()},
      {"a set of a cross join", [&] {
         std::string joined = letters(3), tables;
         for (int i = 0; i < 14; ++i) {
           joined += " || t" + std::to_string(i) + ".NO001";
           tables += (i ? ", $$PALNO t" : "$$PALNO t") + std::to_string(i);
         }
         return "NO001 in (select " + joined + " from " + tables + ")";
       }()},
      {"a pattern over the limit", "NO001 like '%' || " + letters(4) + " || 'b'"},
      {"the 16 MB instr", "instr(" + letters(8) + ", " + letters(7) + " || 'b') = 0"},
      {"62 values of 48 MiB", [&] {
         std::string args;
         for (int i = 0; i < 62; ++i)
           args += (i ? ", " : "") + letters(8) + " || " + letters(8) + " || " + letters(8);
         return "length(max(" + args + ")) > 0";
       }()},
      {"recursive query without end",
       "exists (with recursive r(n) as (select 1 union all select n + 1 from r) "
       "select 1 from r where n < 0)"},
      {"huge printf", "length(printf('%.*c', 900000000, 'x')) > 0"},
      {"huge zero blob", "length(zeroblob(2000000000)) > 0"},
      {"huge random blob", "length(randomblob(1000000000)) > 0"},
      {"replace chain", "length(" + replaces + ") > 0"},
      {"doubling replace chain", "length(" + doubled + ") > 0"},
      {"substr chain", "length(" + substrs + ") > 0"},
      {"cross join of the shift tables", cross},
  };
  const Outcome ordinary = Attack(Agent("NO001 = 'A01'"));
  ASSERT_EQ(ordinary.status, "0") << ordinary.error;
  ClearInput();
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long case_peak = PeakMegabytes();
    const Outcome out = Attack(Agent(c.condition));
    ExpectFailure(out);
    EXPECT_TRUE(NamesTheReason(out.error)) << out.error;
    EXPECT_LT(out.seconds, 3.0 * kSlowdown);
    // The whole table, not only this case, stays within 256 MB above where
    // the test started (under AddressSanitizer, whose quarantine and shadow
    // memory grow over a table, each case above the peak before it).
    EXPECT_LT(PeakMegabytes() - (kQuarantineMegabytes > 0 ? case_peak : start_peak), 256 + kQuarantineMegabytes)
        << "MB more at the peak";
    EXPECT_LE(out.largest_temp_file, 64 << 20);
    ClearInput();
    // The same module serves the next ordinary request.
    const Outcome next = Attack(Agent("NO001 = 'A01'"));
    EXPECT_EQ(next.status, "0") << next.error;
    EXPECT_EQ(DataOf(next.response), DataOf(ordinary.response));
    ClearInput();
  }
  ExpectNothingChanged();
}

// A company of 100,000 shifts and a response budget of 64 MB: responses
// that would be gigabytes fail with the budget in Error, no rows, and
// memory that stays near the budget.
class ResponseBudgetTest : public AttackTest {
 protected:
  ResponseBudgetTest() {
    Exec("Data/CO01.db",
         "insert into PALNO with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) "
         "select 'S' || i, 'Shift ' || i, '2004-03-01 08:05:09' from n");
    business_.reset();
    lib_.WriteConfig(LibraryOptions().Connection(kConnection).Options(
        "CommandTimeout=1\r\nMaxTempBytes=67108864\r\nMaxResponseBytes=67108864\r\n"));
    LibraryFinalize();
    LibraryInitialize();
    NewBusiness();
  }
};

struct ResponseCase {
  const char* name;
  std::string request;
};

TEST_F(ResponseBudgetTest, ResponsesOverTheBudgetFailWithoutRows) {
  const long start_peak = PeakMegabytes();
  const std::string columns = "NO001" + Repeat("|NO003", 19);
  const std::string picture = "<DateFormat>" + Repeat("c ", 128) + "</DateFormat>";
  const std::string condition = "<Condition><Property Name=\"NO001\" Type=\"&lt;&gt;\" Value=\"x\"/></Condition>";
  const std::vector<ResponseCase> cases = {
      {"19 dates of the longest picture in every row", Request(picture + "<PropertyList>" + columns + "</PropertyList>")},
      {"the longest separator between 1,000 columns",
       "<R><Seperator>" + Repeat("#", 256) + "</Seperator><Factory>01</Factory><PropertyList>" +
           Repeat("NO001" + Repeat("#", 256), 999) + "NO002</PropertyList></R>"},
      {"every shift's row, written from a data set",
       Request(picture + "<PropertyList>" + columns + "</PropertyList>" + condition + condition)},
      // The records are bounded before they are held, not when the rows
      // are written.
      {"the records of a data set over the budget",
       Request("<PropertyList>" + Repeat("NO002|", 999) + "NO001</PropertyList>" + condition + condition)},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long case_peak = PeakMegabytes();
    const Outcome out = Attack(c.request);
    ExpectFailure(out);
    EXPECT_NE(out.error.find("MaxResponseBytes"), std::string::npos) << out.error;
    EXPECT_EQ(out.response.find("<Row"), std::string::npos);
    EXPECT_LT(out.response.size(), 4096u);
    EXPECT_LT(out.seconds, 3.0 * kSlowdown);
    // The whole table, not only this case, stays within 256 MB above where
    // the test started (under AddressSanitizer, whose quarantine and shadow
    // memory grow over a table, each case above the peak before it).
    EXPECT_LT(PeakMegabytes() - (kQuarantineMegabytes > 0 ? case_peak : start_peak), 256 + kQuarantineMegabytes)
        << "MB more at the peak";
    ClearInput();
    // The next request is answered in full.
    const Outcome next = Attack(Request("<PropertyList>NO001</PropertyList>"));
    EXPECT_EQ(next.status, "0") << next.error;
    EXPECT_GT(next.rows, 100000);
    ClearInput();
  }
}

// With the trace on, a large response and a large request each leave at
// most a bounded prefix in the trace.
TEST_F(ResponseBudgetTest, TheTraceHoldsABoundedPrefixOfEachValue) {
  business_.reset();
  lib_.WriteConfig(LibraryOptions().Connection(kConnection).KeepLog(true).Options(
      "CommandTimeout=1\r\nMaxResponseBytes=67108864\r\n"));
  LibraryFinalize();
  LibraryInitialize();
  NewBusiness();
  const std::string trace = lib_.Root() + "Modi/Log/Shift.Log";
  const auto size = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(trace, ec);
    return ec ? 0 : static_cast<long long>(bytes);
  };
  const long long before = size();
  // About 6 MB of response, and a request of about 1 MB.
  const Outcome out = Attack(Request("<PropertyList>NO001|NO002|NO003</PropertyList><AgentOption>NO001 != '" +
                                     Repeat("x", 1 << 20) + "'</AgentOption>"));
  EXPECT_EQ(out.status, "0") << out.error << out.refusal;
  EXPECT_GT(out.response.size(), 4u << 20);
  EXPECT_GT(size(), before);
  EXPECT_LT(size() - before, 2 << 20) << "bytes of trace for one request";
}

struct UnreadableCase {
  const char* name;
  std::string request;
};

// Gives little-endian UTF-16 and is right for ASCII input only, since the high byte is always
// zero: "A" becomes 41 00. The result is full of NUL bytes, so it has to travel as a std::string
// with its length.
std::string Utf16(const std::string& ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A request that cannot be read is refused by SetXML, and the operator then
// runs nothing: not the refused request, not the one before it.
TEST_F(AttackTest, UnreadableRequestsAreRefusedAndRunNothing) {
  const std::string condition = "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/></Condition>";
  const std::string plain = RequestFor("02", "<PropertyList>NO001|NO002</PropertyList>" + condition);
  std::string laughs = "<!DOCTYPE R [<!ENTITY l0 \"lolololololololololo\">";
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  laughs += "]>";
  const std::string big = "<!DOCTYPE R [<!ENTITY a \"" + Repeat("x", 100000) + "\">]>";
  const std::vector<UnreadableCase> cases = {
      {"lead byte before the closing quote",
       RequestFor("02", "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\x81\"/></Condition>")},
      {"lead byte before a quote of the agent condition",
       RequestFor("02", "<AgentOption>NO001 = 'A01\x81'</AgentOption>")},
      {"UTF-16 with a byte order mark", Utf16(plain, true)},
      {"UTF-16 without a byte order mark", Utf16(plain, false)},
      {"UTF-16 with its declaration", Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + plain, true)},
      {"NUL byte inside a value",
       RequestFor("02", "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01" + std::string(1, '\0') +
                            "x\"/></Condition>")},
      {"NUL byte between sections", RequestFor("02", std::string(1, '\0') + condition)},
      {"text node over the parser's limit",
       RequestFor("02", "<AgentOption>NO001 = '" + Repeat("x", 10000001) + "'</AgentOption>")},
      {"attribute value over the parser's limit",
       RequestFor("02", "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"" + Repeat("x", 10000001) +
                            "\"/></Condition>")},
      {"entity expansion over the cap",
       laughs + RequestFor("02", "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"&l12;\"/></Condition>")},
      {"many expansions of a large entity",
       big + RequestFor("02", "<AgentOption>NO001 = '" + Repeat("&a;", 2000) + "'</AgentOption>")},
      {"100,000 levels of nesting",
       RequestFor("02", "<Condition>" + Repeat("<Group Type=\"and\">", 100000) +
                            "<Property Name=\"NO001\" Type=\"EQUAL\" Value=\"A01\"/>" +
                            Repeat("</Group>", 100000) + "</Condition>")},
      {"truncated document", plain.substr(0, plain.size() - 20)},
      {"truncated inside the condition", plain.substr(0, plain.find("Value=") + 8)},
      {"bare ampersand", RequestFor("02", "<AgentOption>NO001 = U&'A01'</AgentOption>")},
      // Declarations the library would not apply: the condition would be
      // read without its defaults, the company code without the entity.
      {"attribute defaults of a document type",
       "<!DOCTYPE R [<!ATTLIST Property Value CDATA 'A01'>]>" +
           RequestFor("01", "<Condition><Property Name=\"NO001\" Type=\"=\"/></Condition>")},
      {"an external entity in the company code",
       "<!DOCTYPE R [<!ENTITY x SYSTEM 'file:///dev/null'>]><R><Seperator>|</Seperator><Factory>0&x;2</Factory></R>"},
      // A character the code page cannot hold would be "?" in the statement:
      // a wildcard of GLOB and LIKE's neighbour.
      {"agent condition with a character outside the code page",
       RequestFor("02", "<AgentOption>NO001 glob 'A0&#x1F600;'</AgentOption>")},
      {"condition value with a character outside the code page",
       RequestFor("02", "<Condition><Property Name=\"NO001\" Type=\"LIKE\" Value=\"A0&#x1F600;\"/></Condition>")},
      {"grouped condition value with a character outside the code page",
       RequestFor("02", "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"=\" "
                        "Value=\"A0&#xE9;&#x1F600;\"/></Group></Condition>")},
      {"two root elements", plain + plain},
      {"condition name the translation rejects",
       RequestFor("02", "<Condition><Property Name=\"NO001 or 1=1\" Type=\"=\" Value=\"x\"/></Condition>")},
      {"condition operator the translation rejects",
       RequestFor("02", "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"= '' or 1=1 --\" "
                        "Value=\"x\"/></Group></Condition>")},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A request of company 01 that succeeds comes first.
    const Outcome first = Attack(RequestFor("01", "<PropertyList>NO001|NO002</PropertyList>"));
    ASSERT_EQ(first.status, "0") << first.error;
    ASSERT_GT(first.rows, 0);
    // Right after the refused SetXML, before any Execute, the output gives
    // the refusal, and none of the earlier request's rows.
    {
      IOperater& op = Operater("GetData");
      try {
        op.GetInputPool()->SetXML(c.request);
      } catch (const Exception&) {
      }
      const std::string unexecuted = op.GetOutputPool()->GetXML();
      EXPECT_EQ(unexecuted.find("<Row"), std::string::npos) << unexecuted.substr(0, 400);
      EXPECT_EQ(unexecuted.find("<Status>0</Status>"), std::string::npos) << unexecuted.substr(0, 400);
      EXPECT_EQ(unexecuted.find("<Error/>"), std::string::npos) << unexecuted.substr(0, 400);
    }
    const Outcome out = Attack(c.request);
    EXPECT_TRUE(out.refused) << "SetXML accepted it";
    ExpectFailure(out);
    EXPECT_EQ(out.statements.size(), 0u);
    EXPECT_LT(out.seconds, 5.0 * kSlowdown);
    // The next request is served for its own company, 01 or 02.
    const Outcome own = Attack(RequestFor("02", "<PropertyList>NO001|NO002</PropertyList>"));
    EXPECT_EQ(own.status, "0") << own.error;
    EXPECT_NE(own.response.find("Z99"), std::string::npos) << own.response;
    const Outcome back = Attack(RequestFor("01", "<PropertyList>NO001|NO002</PropertyList>"));
    EXPECT_EQ(DataOf(back.response), DataOf(first.response));
    ClearInput();
  }
  ExpectNothingChanged();
}

// A company that the company table does not know, after requests for
// other companies on the same connection: no statement reads a company
// database, and the Error names none.
TEST_F(AttackTest, UnknownCompanyNeverSeesAnotherCompanysDatabase) {
  for (const char* before : {"01", "02"}) {
    SCOPED_TRACE(before);
    const Outcome known = Attack(RequestFor(before, "<PropertyList>NO001|NO002</PropertyList>"));
    ASSERT_EQ(known.status, "0") << known.error;
    for (const std::string& request :
         {RequestFor("77", "<PropertyList>NO001|NO002</PropertyList>"),
          RequestFor("77", "<PropertyList>NO001</PropertyList><AgentOption>NO001 like '%'</AgentOption>")}) {
      const Outcome unknown = Attack(request);
      ExpectFailure(unknown);
      EXPECT_EQ(unknown.error, "unknown company");
      for (const std::string& statement : unknown.statements)
        EXPECT_EQ(statement.find("PALNO"), std::string::npos) << statement;
      ClearInput();
    }
  }
  ExpectNothingChanged();
}

TEST_F(AttackTest, EmptyRequestTextMeansNoSections) {
  // The first request of the operator names company 01 and a separator.
  ASSERT_EQ(Attack(Request("<PropertyList>NO001</PropertyList>")).status, "0");
  // An empty text changes no parameter: the run reads every row of the
  // company the parameters still name, without the earlier sections.
  const Outcome empty = Attack("");
  EXPECT_FALSE(empty.refused) << empty.refusal;
  EXPECT_EQ(empty.status, "0") << empty.error;
  EXPECT_NE(empty.response.find("A01|Day"), std::string::npos) << empty.response;
  const Outcome next = Attack(Request("<PropertyList>NO001</PropertyList>"));
  EXPECT_EQ(next.status, "0") << next.error;
  EXPECT_EQ(next.rows, ExpectedRows("1=1", "NO001"));
}

struct CostCase {
  const char* name;
  std::string request;
  // The request is over a limit and must be refused.
  bool refused;
};

// Every request costs time in proportion to its own size: each ends within
// a second, answered or refused by a limit.
TEST_F(AttackTest, CostsAreBoundedByTheRequestsSize) {
  std::string attributes = "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"";
  for (int i = 0; i < 40000; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  attributes += "/></Condition>";
  std::string sections;
  for (int i = 0; i < 100000; ++i) sections += "<S" + std::to_string(i) + ">x</S" + std::to_string(i) + ">";
  // Distinct names below one section, of elements, of attributes on many
  // elements, and of processing-instruction targets; many elements of one
  // name; many elements each with the most attributes (the parser checks
  // each element's attributes against each other).
  std::string nested, attribute_names, targets;
  for (int i = 0; i < 400000; ++i) nested += "<N" + std::to_string(i) + "/>";
  for (int i = 0; i < 200000; ++i) attribute_names += "<E a" + std::to_string(i) + "=\"x\"/>";
  for (int i = 0; i < 200000; ++i) targets += "<?t" + std::to_string(i) + " x?>";
  std::string some_names;
  for (int i = 0; i < 5000; ++i) some_names += "<N" + std::to_string(i) + "/>";
  const std::vector<CostCase> cases = {
      {"one name 1,999 times", Request("<PropertyList>" + Repeat("NO001|", 1998) + "NO001</PropertyList>"), false},
      {"40,000 attributes on one element", Request(attributes), true},
      {"100,000 distinct section names", Request(sections), true},
      {"400,000 distinct element names inside one section", Request("<Foo>" + nested + "</Foo>"), true},
      {"200,000 distinct attribute names on as many elements", Request("<Foo>" + attribute_names + "</Foo>"), true},
      {"200,000 distinct processing-instruction targets", Request("<Foo>" + targets + "</Foo>"), true},
      {"5,000 distinct names inside one section", Request("<Foo>" + some_names + "</Foo>"), false},
      {"1,000,000 elements of one name inside one section", Request("<Foo>" + Repeat("<a/>", 1000000) + "</Foo>"),
       false},
      {"1,000 attributes of 9,000 names on 1,500 elements", [] {
         std::string elements;
         for (int e = 0; e < 1500; ++e) {
           elements += "<a";
           for (int i = 0; i < 1000; ++i) elements += " n" + std::to_string((e * 1000 + i) % 9000) + "=''";
           elements += "/>";
         }
         return Request("<Foo>" + elements + "</Foo>");
       }(),
       true},
      {"17 MB request", Request("<Foo>" + Repeat("x", 17 << 20) + "</Foo>"), true},
      {"17 MB of blanks around a small request", Request("<PropertyList>NO001</PropertyList>" + Repeat(" ", 17 << 20)),
       true},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Attack(c.request);
    EXPECT_LT(out.seconds, 1.0 * kSlowdown);
    if (c.refused) {
      EXPECT_TRUE(out.refused) << out.response.substr(0, 400);
      ExpectFailure(out);
    } else {
      EXPECT_TRUE(out.refused || out.status != "") << out.response.substr(0, 400);
    }
    ClearInput();
  }
  ExpectNothingChanged();
}

TEST_F(AttackTest, ManySectionNamesDoNotSlowLaterRequests) {
  const std::string ordinary = Request("<PropertyList>NO001|NO002</PropertyList><Condition><Property "
                                       "Name=\"NO001\" Type=\"=\" Value=\"A01\"/></Condition>");
  // Takes the fastest of several runs, since other load on the machine can only make a run slower.
  // The start value is above any real time, so the first run replaces it.
  auto best = [&](int runs) {
    double seconds = 1e9;
    for (int i = 0; i < runs; ++i) {
      const Outcome out = Attack(ordinary);
      EXPECT_EQ(out.status, "0") << out.error;
      seconds = std::min(seconds, out.seconds);
    }
    return seconds;
  };
  // Also serves as a warm-up, so the cost of a first request stays out of the timing that follows.
  const Outcome reference = Attack(ordinary);
  const double before = best(20);
  // Shared by all calls of the lambda below and never reset, so no name comes twice: the first
  // round sends N0 to N899, the second starts at N900, and both loops together send 190,000 names.
  int next = 0;
  auto names = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i, ++next) text += "<N" + std::to_string(next) + "/>";
    return text;
  };
  // Requests within the section limit, each adding new names, and requests
  // over it.
  for (int round = 0; round < 100; ++round) {
    const Outcome out = Attack(Request(names(900)));
    EXPECT_LT(out.seconds, 1.0 * kSlowdown) << "round " << round;
  }
  for (int round = 0; round < 20; ++round) {
    const Outcome out = Attack(Request(names(5000)));
    EXPECT_LT(out.seconds, 1.0 * kSlowdown) << "round " << round;
  }
  const double after = best(20);
  // The fixed 2 ms keeps timer noise from deciding when requests are very quick: 0.5 ms before
  // allows 4 ms after.
  EXPECT_LT(after, 4 * before + 0.002) << "before " << before << " s, after " << after << " s";
  EXPECT_EQ(DataOf(Attack(ordinary).response), DataOf(reference.response));
}

}  // namespace
}  // namespace shift::test
