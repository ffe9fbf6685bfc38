// Requests from outside that try to change the SQL, XML documents that try
// to reach files, the network or all memory, and malformed files of the
// installation. Each is answered with a response or a clear failure; no
// statement but the one the request stands for ever runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "business/ShiftBusiness.h"
#include "data/DataController.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Settings.h"
#include "platform/drivers/Sql.h"
#include "pools/BaseClass.h"
#include "support/GatewayConfigU.h"
#include "support/Resources.h"
#include "tests/fuzz/SqlCheck.h"
#include "tests/reliability/reliability_fixture.h"

namespace shift::test {
namespace {

// The statement as the engine reads it (dialect rewrite, UTF-8) holds one
// statement and nothing hidden.
void ExpectSingleStatement(const std::string& statement) {
  // Filled by the rewrite, which needs a place for the database names it meets; the check below
  // looks at the rewritten text alone.
  std::vector<std::string> databases;
  // The rewrite runs first, on text still in the code page, and the conversion to UTF-8 second, so
  // the check sees what either step could do to a quote. An empty result means no violation; the
  // statement is printed when there is one.
  EXPECT_EQ(SingleStatementViolation(codepage::ToUtf8(db::RewriteForSqlite(statement, &databases))),
            "")
      << statement;
}

// The space is reserved once because callers build texts of up to 20 MiB. Repeat("&l0;", 10) gives
// 40 bytes, and zero times gives an empty string.
std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Comparisons directly under the section use SQL operators; inside a
// group the keywords are converted first.
std::string Equals(const std::string& name, const std::string& value) {
  // Name and value are pasted in with no XML escaping. A double quote in either would end the
  // attribute and spoil the XML itself, so the cases built on this use apostrophes.
  return "<Condition><Property Name=\"" + name + "\" Type=\"=\" Value=\"" + value + "\"/></Condition>";
}
// `properties` is a run of finished Property elements. The connector cases pass two of them, so
// that there is something for `type` to join.
std::string Grouped(const std::string& type, const std::string& properties) {
  return "<Condition><Group Type=\"" + type + "\">" + properties + "</Group></Condition>";
}
// Here `type` is a keyword such as EQUAL, BETWEEN or IN. For the last two the value is a list cut
// at the request's separator: with "|", the BETWEEN value a'|b') or ('1'='1 is expected as 'a'''
// and 'b'') or (''1''=''1', two literals with their quotes doubled.
std::string Property(const std::string& name, const std::string& type, const std::string& value) {
  return "<Property Name=\"" + name + "\" Type=\"" + type + "\" Value=\"" + value + "\"/>";
}

// What the switch in the test below checks for a case. The number of operator statements tells
// neighbours apart: none for kRefused and kRejected, exactly one for kNoRows and kDatabaseRejects,
// and not checked for kUnwritable and kAnswered.
enum Outcome {
  kRefused,   // the input pool refuses the request (the condition)
  kRejected,  // the run fails and no statement runs
  kNoRows,    // the one statement runs and finds nothing: the text stayed a value
  kAnswered,  // a response with a status; the database may reject the statement
  kDatabaseRejects,  // the one statement runs and the database refuses it
  kUnwritable,  // the response cannot be written: a value holds the separator escape
};

// The last three fields have defaults, so most rows of the table end at the outcome.
// Initialisation goes by position: a row that changes just the separator must still spell out an
// empty literal and factory "01".
struct HostileCase {
  const char* name;
  std::string sections;
  Outcome outcome;
  // Text that the statement must contain (the value as a literal).
  std::string literal = "";
  // Goes into the Factory element as raw bytes, like the sections, so a case can put quotes or
  // half a character there.
  std::string factory = "01";
  std::string separator = "|";
};

TEST_F(ReliabilityTest, RequestTextNeverChangesTheStatement) {
  const std::string gbk_quote = "\xA1\xAF";         // U+2019 in GBK
  const std::string gbk_fullwidth = "\xA3\xA7";     // U+FF07 in GBK
  const std::string utf8_quote = "\xE2\x80\x99";    // U+2019 in UTF-8, sent to a GBK module
  const std::string utf8_modifier = "\xCA\xBC";     // U+02BC in UTF-8
  const std::string lone_lead = "\x81";             // a lead byte without its trail byte
  const std::vector<HostileCase> cases = {
      // Property-list names.
      {"name with a second statement", "<PropertyList>NO001;delete from CANARY</PropertyList>", kRejected},
      {"name with a line comment", "<PropertyList>NO001--x</PropertyList>", kRejected},
      {"name with a block comment", "<PropertyList>NO001/*x*/</PropertyList>", kRejected},
      {"name with a subquery", "<PropertyList>NO001,(select MB003 from KVTMB)</PropertyList>", kRejected},
      {"name in brackets", "<PropertyList>[NO001]</PropertyList>", kRejected},
      {"name in double quotes", "<PropertyList>\"NO001\"</PropertyList>", kRejected},
      {"name with a union", "<PropertyList>NO001 from PALNO union select MB001</PropertyList>", kRejected},
      {"name with a GBK character", "<PropertyList>NO001" + gbk_quote + "</PropertyList>", kRejected},
      {"very long name", "<PropertyList>" + Repeat("N", 100000) + "</PropertyList>", kAnswered},
      // Sort items.
      {"sort item with a second statement", "<OrderList>NO001;drop table CANARY</OrderList>", kRejected},
      {"sort item with a subquery", "<OrderList>NO001 desc,(select 1)</OrderList>", kRejected},
      {"sort item with a collation", "<OrderList>NO001 collate nocase</OrderList>", kRejected},
      {"sort item with a comment", "<OrderList>NO001 desc--</OrderList>", kRejected},
      // Condition names, operators and connectors.
      {"condition name with a disjunction", Equals("NO001 or 1=1", "x"), kRefused},
      {"condition name that closes a parenthesis", Equals("NO001)or(1=1", "x"), kRefused},
      {"condition name with a comment", Equals("NO001--", "x"), kRefused},
      {"operator with a disjunction", Grouped("and", Property("NO001", "= '' or 1=1 --", "x")), kRefused},
      {"operator with a semicolon", Grouped("and", Property("NO001", "=;", "x")), kRefused},
      {"operator with a subquery", Grouped("and", Property("NO001", "in (select MB003 from KVTMB) or NO001 in", "x")), kRefused},
      {"operator is null", Grouped("and", Property("NO001", "is null or 1=1 or NO001 =", "x")), kRefused},
      {"connector with a disjunction",
       Grouped("or 1=1 or", Property("NO001", "EQUAL", "x") + Property("NO002", "EQUAL", "y")), kRefused},
      {"connector with a semicolon",
       Grouped("and;", Property("NO001", "EQUAL", "x") + Property("NO002", "EQUAL", "y")), kRefused},
      // Values: they stay literals and match nothing. Bytes that are no
      // character of the code page make the request unreadable.
      {"value with a second statement", Equals("NO001", "'; delete from CANARY; --"), kNoRows,
       "'''; delete from CANARY; --'"},
      {"value with a disjunction", Equals("NO001", "A01' or '1'='1"), kNoRows, "'A01'' or ''1''=''1'"},
      {"value with a backslash before the quote", Equals("NO001", "A01\\' or 1=1 --"), kNoRows,
       "'A01\\'' or 1=1 --'"},
      {"value with a block comment", Equals("NO001", "A01/*"), kNoRows, "'A01/*'"},
      {"value with a GBK right quote", Equals("NO001", "A01" + gbk_quote + " or 1=1"), kNoRows,
       "'A01" + gbk_quote + " or 1=1'"},
      {"value with a GBK fullwidth apostrophe", Equals("NO001", "A01" + gbk_fullwidth + " or 1=1"), kNoRows,
       "'A01" + gbk_fullwidth + " or 1=1'"},
      {"value with UTF-8 right quote bytes", Equals("NO001", "A01" + utf8_quote + "' or 1=1 --"), kRefused},
      {"value with UTF-8 modifier apostrophe bytes", Equals("NO001", "A01" + utf8_modifier + "' or 1=1 --"), kNoRows},
      {"value with a lone lead byte before the quote", Equals("NO001", "A01" + lone_lead + "' or '1'='1"), kRefused},
      {"value of quotes only", Equals("NO001", Repeat("'", 100000)), kNoRows},
      {"very long value", Equals("NO001", Repeat("x' or 1=1 --", 100000)), kNoRows},
      {"between with quotes",
       Grouped("and", Property("NO001", "BETWEEN", "a'|b') or ('1'='1")), kNoRows, "between 'a''' and 'b'') or (''1''=''1'"},
      {"in list with quotes", Grouped("and", Property("NO001", "IN", "Z'|x') or 1=1 --")), kNoRows,
       "in ('Z''','x'') or 1=1 --')"},
      {"escaped separator in a value", Grouped("and", Property("NO001", "IN", "x&stdd;') or ('1'='1")), kNoRows,
       "in ('x|'') or (''1''=''1')"},
      // The factory code goes into the company lookup as a literal.
      {"factory code with a disjunction", "", kAnswered, "'01'' or ''1''=''1'", "01' or '1'='1"},
      {"factory code with a second statement", "", kAnswered, "'01''; delete from KVTMB; --'",
       "01'; delete from KVTMB; --"},
      {"factory code with a lone lead byte", "", kRefused, "", "01" + lone_lead + "' or '1'='1"},
      // Request parameters that shape the lists and texts.
      // The quotes cut the list into items, each of them a literal.
      {"separator that is a quote", Grouped("and", Property("NO001", "IN", "A01'x') or ('1'='1")), kAnswered,
       "in ('A01','x',') or (','1','=','1')", "01", "'"},
      {"separator that is the escape itself", Grouped("and", Property("NO001", "IN", "A01&stdd;x")), kAnswered,
       "", "01", "&stdd;"},
      {"separator that is a semicolon", Grouped("and", Property("NO001", "IN", "x;y); delete from CANARY; --")),
       kNoRows, "", "01", ";"},
      // A separator and a picture are written into every row: longer ones
      // than 256 bytes are refused.
      {"very long separator", "<PropertyList>NO001" + Repeat("#", 65536) + "NO002</PropertyList>", kRefused, "",
       "01", Repeat("#", 65536)},
      {"separator at the limit", "<PropertyList>NO001" + Repeat("#", 256) + "NO002</PropertyList>", kAnswered, "",
       "01", Repeat("#", 256)},
      {"date format holding the separator escape",
       "<DateFormat>yyyy\"&stdd;\"mm</DateFormat><PropertyList>NO001|NO003</PropertyList>", kUnwritable},
      {"date format with quotes, directives and a long picture",
       "<DateFormat>\"yyyy%s%n'" + Repeat("yyyy", 20000) + "</DateFormat><PropertyList>NO003</PropertyList>",
       kRefused},
      {"date format with quotes and directives at the limit",
       "<DateFormat>\"yyyy%s%n'" + Repeat("yyyy", 61) + "</DateFormat><PropertyList>NO003</PropertyList>",
       kAnswered},
      // The agent condition stays one expression in its parentheses.
      {"agent condition with a second statement", "<AgentOption>1=1; delete from CANARY</AgentOption>", kRejected},
      {"agent condition on a second line", "<AgentOption>1=1\r\n; delete from CANARY</AgentOption>", kRejected},
      {"agent condition leaving its parentheses", "<AgentOption>1=1) or (1=1</AgentOption>", kRejected},
      {"agent condition with a line comment", "<AgentOption>1=1 --</AgentOption>", kRejected},
      {"agent condition with a block comment", "<AgentOption>1=1 /* x</AgentOption>", kRejected},
      {"agent condition with an open literal", "<AgentOption>NO001 = 'x</AgentOption>", kRejected},
      {"agent condition with a statement in a literal",
       "<AgentOption>NO001 = 'a'';delete from CANARY;--'</AgentOption>", kNoRows},
      {"agent condition with a semicolon in an identifier", "<AgentOption>NO001 = [x;y]</AgentOption>", kAnswered},
      {"agent condition loading a library", "<AgentOption>load_extension('/lib/x86_64-linux-gnu/libc.so.6') is null</AgentOption>",
       kDatabaseRejects},
  };
  const std::string before = DatabaseState();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Ask("GetData", "<R><Seperator>" + c.separator + "</Seperator><Factory>" + c.factory +
                                             "</Factory>" + c.sections + "</R>");
    size_t queries = 0;  // statements of the GetData operator (not the company lookup)
    for (const std::string& statement : answer.statements) {
      ExpectSingleStatement(statement);
      if (statement.find(") as Object ") != std::string::npos) ++queries;
    }
    switch (c.outcome) {
      case kRefused:
        EXPECT_TRUE(answer.refused) << answer.response;
        EXPECT_EQ(queries, 0u);
        break;
      case kRejected:
        EXPECT_EQ(answer.status, "-1") << answer.response;
        EXPECT_NE(answer.error, "");
        EXPECT_EQ(queries, 0u);
        break;
      case kNoRows:
        EXPECT_EQ(answer.status, "0") << answer.error;
        EXPECT_EQ(answer.rows, 0) << answer.response;
        EXPECT_EQ(queries, 1u);
        break;
      case kDatabaseRejects:
        EXPECT_EQ(answer.status, "-1") << answer.response;
        EXPECT_NE(answer.error, "");
        EXPECT_EQ(queries, 1u);
        break;
      case kUnwritable:
        EXPECT_TRUE(answer.unwritable) << answer.response;
        EXPECT_NE(answer.refusal.find("[&stdd;]"), std::string::npos) << answer.refusal;
        break;
      case kAnswered:
        EXPECT_FALSE(answer.refused) << answer.refusal;
        EXPECT_FALSE(answer.unwritable) << answer.refusal;
        EXPECT_NE(answer.status, "");
        break;
    }
    if (!c.literal.empty()) {
      bool found = false;
      for (const std::string& statement : answer.statements)
        found = found || statement.find(c.literal) != std::string::npos;
      EXPECT_TRUE(found) << "no statement holds " << c.literal;
    }
    EXPECT_EQ(DatabaseState(), before);
    // The next request must not inherit the rejected sections.
    static_cast<TInputPool*>(Operater("GetData").GetOperater()->GetInputPool())->Pools.Clear();
  }
  EXPECT_LE(GlobleParams->DataController->Queries.size(), 2u) << "queries are reused";
}

// A TCP port on the loopback interface that notes every connection made
// to it.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept() in Connections returns at once when nobody has connected
    // instead of hanging the test.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at zero in the bind, so the system picks a free one; getsockname then
    // writes the real number back into `address`. The steps depend on each other, and the first
    // that fails skips the rest and reports the failure.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listening socket";
    // The port arrives in network byte order and must be turned round before it is printed into a
    // URL.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The connections made since the last call.
  int Connections() {
    int n = 0;
    // The system completes up to a backlog of connections without an accept, so one made earlier
    // is still waiting here and gets counted. The loop empties the queue, which makes the next
    // case start from zero.
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The peak resident memory of the process so far, in MB.
long PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is a high-water mark that never falls, so callers
  // compare two readings.
  return usage.ru_maxrss / 1024;
}

// The way the text takes into the library: sent as a request, passed to Initialize as its
// parameters, or written over the definition file before Initialize reads it.
enum Entry { kRequest, kParams, kDefinitionFile };

struct XmlAttack {
  const char* name;
  Entry entry;
  std::string text;
};

// Plants a marker text in two files and a listener on the loopback interface, then feeds in
// documents that refer to them or that grow when expanded. A file that was read would show as the
// marker in an answer, a message or a log; a network access as a connection; an expansion as time
// or memory.
TEST_F(ReliabilityTest, XmlAttacksReadNothingAndAnswerFast) {
  const std::string secret = "TOPSECRET4711";
  const std::string file = "file://" + lib_.Env().WriteFile("secret.txt", secret);
  // Declares the marker as an entity, so a parser that loaded this document type would replace
  // &leak; with it.
  lib_.Env().WriteFile("secret.dtd", "<!ENTITY leak \"" + secret + "\">");
  const std::string dtd_file = "file://" + lib_.Root() + "secret.dtd";
  Listener listener;
  const std::string head = "<Seperator>|</Seperator><Factory>01</Factory>";
  auto with_doctype = [&](const std::string& doctype, const std::string& sections) {
    return doctype + "<R>" + head + sections + "</R>";
  };
  // Refers to the entity twice: inside the agent condition, whose text is meant for the SQL, and
  // in an element with no part in the request.
  auto entity = [&](const std::string& system) {
    return with_doctype("<!DOCTYPE R [<!ENTITY x SYSTEM \"" + system + "\">]>",
                        "<AgentOption>NO001 &lt;&gt; '&x;'</AgentOption><Foo>&x;</Foo>");
  };
  // Each level holds the one below ten times. From the 3 bytes of l0, l10 would grow to 3 * 10^10
  // bytes, about 30 GB, out of a document type of less than 1 KB.
  std::string laughs = "<!DOCTYPE R [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  laughs += "]>";
  // One flat entity of 50,000 bytes, referred to 40,000 times below, makes 2 GB out of a request
  // of about 170 KB. Nothing is nested, so a limit on depth alone would not stop it.
  const std::string blowup = "<!DOCTYPE R [<!ENTITY a \"" + Repeat("x", 50000) + "\">]>";
  std::string groups = Property("NO001", "EQUAL", "A01");
  // Wraps one ordinary comparison in 200 groups, from the inside out.
  for (int i = 0; i < 200; ++i) groups = "<Group Type=\"or\">" + groups + "</Group>";
  // An ordinary request; the byte-level cases put a few bytes before or after it, so that those
  // bytes are the one thing unusual about them.
  const std::string request = "<R>" + head + "<AgentOption>NO001 = 'A01'</AgentOption></R>";

  // The rows carry no expected outcome, because the same limits hold for all of them. The NUL byte
  // is built with std::string(1, '\0'), as a plain literal would end there.
  const std::vector<XmlAttack> attacks = {
      {"external entity naming a file", kRequest, entity(file)},
      {"external entity naming a relative file", kRequest, entity("secret.txt")},
      {"external entity on the network", kRequest, entity(listener.Url("entity"))},
      {"external document type on the network", kRequest,
       with_doctype("<!DOCTYPE R SYSTEM \"" + listener.Url("dtd") + "\">", "")},
      {"external document type naming a file", kRequest,
       with_doctype("<!DOCTYPE R SYSTEM \"" + dtd_file + "\">", "<AgentOption>'&leak;' = ''</AgentOption>")},
      {"parameter entity on the network", kRequest,
       with_doctype("<!DOCTYPE R [<!ENTITY % p SYSTEM \"" + listener.Url("p") + "\"> %p;]>", "")},
      {"parameter entity naming a file", kRequest,
       with_doctype("<!DOCTYPE R [<!ENTITY % p SYSTEM \"" + dtd_file + "\"> %p;]>",
                    "<AgentOption>'&leak;' = ''</AgentOption>")},
      {"parameter entities sending a file to the network", kRequest,
       with_doctype("<!DOCTYPE R [<!ENTITY % f SYSTEM \"" + file + "\"><!ENTITY % d \"<!ENTITY &#x25; e SYSTEM '" +
                        listener.Url("?%f;") + "'>\"> %d; %e;]>",
                    "")},
      {"XInclude of a file", kRequest,
       "<R xmlns:xi=\"http://www.w3.org/2001/XInclude\">" + head + "<AgentOption>'<xi:include href=\"" + file +
           "\" parse=\"text\"/>' = ''</AgentOption></R>"},
      {"billion laughs", kRequest, with_doctype(laughs, "<AgentOption>'&l10;' = ''</AgentOption>")},
      {"quadratic blowup", kRequest,
       with_doctype(blowup, "<AgentOption>'" + Repeat("&a;", 40000) + "' = ''</AgentOption>")},
      {"very deep nesting", kRequest, "<R>" + head + Repeat("<a>", 100000) + Repeat("</a>", 100000) + "</R>"},
      {"deeply nested groups", kRequest, "<R>" + head + "<Condition>" + groups + "</Condition></R>"},
      {"huge attribute value beyond the parser's limit", kRequest,
       "<R>" + head + Equals("NO001", Repeat("x", 20 << 20)) + "</R>"},
      {"large attribute value", kRequest, "<R>" + head + Equals("NO001", Repeat("x", 4 << 20)) + "</R>"},
      {"bytes of no character in front", kRequest, "\xFF\xFE" + request},
      {"a NUL byte inside", kRequest, "<R>" + head + std::string(1, '\0') + "<AgentOption>x</AgentOption></R>"},
      {"a lead byte at the very end", kRequest, request + "\x81"},
      {"a UTF-8 byte order mark", kRequest, "\xEF\xBB\xBF" + request},
      {"external entity in the parameter text", kParams,
       "<!DOCTYPE P [<!ENTITY x SYSTEM \"" + file + "\">]><P><Factory>&x;</Factory></P>"},
      {"billion laughs in the parameter text", kParams, laughs + "<P><Factory>&l10;</Factory></P>"},
      {"external entity in the definition file", kDefinitionFile,
       "<!DOCTYPE O [<!ENTITY x SYSTEM \"" + file + "\">]><Object ID=\"S\"><HelpInfo>&x;</HelpInfo>"
       "<PropertyList><Property ID=\"NO001\" Field=\"NO001\"/></PropertyList></Object>"},
      {"external document type for the definition file", kDefinitionFile,
       "<!DOCTYPE O SYSTEM \"" + dtd_file + "\"><Object ID=\"S\"><HelpInfo>&leak;</HelpInfo></Object>"},
      {"billion laughs in the definition file", kDefinitionFile,
       laughs + "<Object ID=\"S\"><HelpInfo>&l10;</HelpInfo></Object>"},
  };
  for (const XmlAttack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Read anew for each case, so that the growth measured below belongs to this case and not to
    // an earlier one.
    const long peak = PeakMegabytes();
    const auto start = std::chrono::steady_clock::now();
    // Gathers the responses, refusals and exception messages of the case, to be searched once for
    // the marker.
    std::string seen;
    if (attack.entry == kRequest) {
      for (const char* op : {"GetData", "Help"}) {
        const Answer answer = Ask(op, attack.text);
        // Either a refusal or a status will do; the document need not be accepted, but it must not
        // pass without an answer.
        EXPECT_TRUE(answer.refused || answer.status != "") << op;
        seen += answer.response + answer.refusal;
      }
    } else {
      // Must come before Initialize, which is given ordinary parameters in this case so that the
      // file is the one thing out of order.
      if (attack.entry == kDefinitionFile) lib_.Env().WriteFile("Modi/Obj/Shift.xml", attack.text);
      const std::string params =
          attack.entry == kParams ? attack.text : "<Params><Factory>01</Factory></Params>";
      try {
        // Returning 0 and raising are both accepted. A raised message is kept, since a parser
        // error may quote the text it stumbled on.
        EXPECT_EQ(Business().Initialize(params), 0);
      } catch (const Exception& e) {
        seen += e.Message();
      }
      seen += Ask("Help", Request("")).response;
      // The good definition has to be back before the new business object is made, or the next
      // case would start from this one's.
      lib_.Env().WriteFile("Modi/Obj/Shift.xml", kDefinition);
      NewBusiness();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Expanding the nested entities (30 GB) or the flat one (2 GB) would go past the memory limit
    // below, and reading from a network that does not answer past this one.
    EXPECT_LT(seconds, 10.0);
    EXPECT_LT(PeakMegabytes() - peak, 512) << "MB more at the peak";
    EXPECT_EQ(seen.find(secret), std::string::npos);
    EXPECT_EQ(lib_.AlertLogText().find(secret), std::string::npos);
    EXPECT_EQ(lib_.TraceText().find(secret), std::string::npos);
    // Nobody serves the listener while the case runs; a connection made then is still in its queue
    // now.
    EXPECT_EQ(listener.Connections(), 0);
    // Drops the sections this request left in the operator's pool, so that the next case does not
    // run with them.
    static_cast<TInputPool*>(Operater("GetData").GetOperater()->GetInputPool())->Pools.Clear();
  }
}

enum FileOutcome {
  kServes,        // GetData answers with the rows of company 01
  kFailsClearly,  // the initialisation raises, or GetData reports, an error with a message
};

// `check` comes before `folder`, so a row that asks for a folder has to give nullptr for the
// check. `contents` is unused in such a row.
struct MalformedFile {
  const char* name;
  std::string file;  // below the installation root
  std::string contents;
  FileOutcome outcome;
  // Further checks, run after the requests.
  std::function<void()> check = nullptr;
  // A folder of that name takes the file's place.
  bool folder = false;
};

TEST_F(ReliabilityTest, MalformedFilesGiveDefaultsOrClearErrors) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
  const std::string config = "[Connection]\r\nProvider=" + std::string(kConnection) + "\r\n";
  const std::string settings = "settings.ini";
  const std::vector<MalformedFile> files = {
      {"configuration of binary junk", "GatewayConfig.ini", junk, kFailsClearly},
      {"configuration in UTF-16", "GatewayConfig.ini", std::string("\xFF\xFE[\0C\0", 6) + junk, kFailsClearly},
      {"configuration with a very long line", "GatewayConfig.ini",
       "[Connection]\r\nProvider=" + Repeat("x", 1 << 20) + "\r\n", kFailsClearly},
      {"configuration with an open quotation mark", "GatewayConfig.ini",
       "[Connection]\r\nProvider=\"" + std::string(kConnection) + "\r\n", kFailsClearly},
      {"configuration whose switches are no numbers", "GatewayConfig.ini",
       "[Options]\r\nKeepLog=abc\r\nAutoTrunc=\r\n" + config, kServes,
       [] {
         EXPECT_TRUE(GlobleParams->KeepLog) << "the default";
         EXPECT_TRUE(GlobleParams->AutoTrunc) << "the default";
       }},
      {"configuration with a password that is not scrambled", "GatewayConfig.ini",
       "[Connection]\r\nProvider=" + std::string(kConnection) + ";Password=B0986G\r\n", kServes,
       [this] {
         EXPECT_NE(lib_.Env().ReadFile("tmp/shift-" + std::to_string(geteuid()) + "/Log/Alert_MerovanGenerator_20040301.log")
                       .find(EncodePassword("DecodeSQLSa")),
                   std::string::npos)
             << "the failure is reported";
       }},
      // No file to read: the configuration keeps the values read last.
      {"configuration that is a folder", "GatewayConfig.ini", "", kServes, nullptr, true},
      {"definition that is no XML", "Modi/Obj/Shift.xml", junk, kServes,
       [this] {
         EXPECT_EQ(static_cast<TBusinessBase&>(Business()).Properties.Count(), 0);
       }},
      {"definition with a size that is no number", "Modi/Obj/Shift.xml",
       "<Object><PropertyList><Property ID=\"NO001\" Field=\"NO001\" Size=\"four\"/></PropertyList></Object>",
       kFailsClearly},
      {"definition nested too deep", "Modi/Obj/Shift.xml",
       Repeat("<Object>", 300) + "<PropertyList><Property ID=\"A\"/></PropertyList>" + Repeat("</Object>", 300),
       kServes},
      {"definition that is a folder", "Modi/Obj/Shift.xml", "", kServes, nullptr, true},
      {"definition with a huge help text", "Modi/Obj/Shift.xml",
       "<Object ID=\"S\"><HelpInfo>" + Repeat("line\r\n", 1 << 18) + "</HelpInfo></Object>", kServes},
      {"resource file of binary junk", "Modi/Shift.res.ini", junk, kServes,
       [] {
         EXPECT_EQ(LoadResString(TResString::DataSetNotAssigned), "The DataSet isnot assigned!");
       }},
      {"resource text with format directives", "Modi/Shift.res.ini",
       "[Strings]\r\nNotImplemented=%n%s%x%s%s%p\r\n", kServes,
       [] { EXPECT_EQ(NotImplementedMessage("A", "B"), "%nA%xB%s%p"); }},
      {"settings file of binary junk", settings, junk, kServes,
       [this] {
         EXPECT_NE(lib_.AlertLogText(), "") << "the logs go below the host's folder";
       }},
      {"settings naming a file as the installation folder", settings,
       "[Software\\KVT\\Tarvell]\r\nClientPath=" + lib_.Env().WriteFile("a-file", "x") + "\r\n", kServes},
      {"settings with a broken locale", settings,
       "[Locale]\r\nDecimalSeparator=ab\r\nShortMonthNames=a,b\r\nShortDateFormat=" + Repeat("yyyy\"", 1000) + "\r\n",
       kServes,
       [] {
         const TFormatSettings locale = LoadFormatSettings();
         EXPECT_EQ(locale.DecimalSeparator, '.');
         EXPECT_EQ(locale.ShortMonthNames[0], "Jan");
         EXPECT_NE(FormatDateTime(locale.ShortDateFormat, 38047.5, locale), "");
       }},
  };
  const std::string good_config = lib_.Env().ReadFile("GatewayConfig.ini");
  for (const MalformedFile& f : files) {
    SCOPED_TRACE(f.name);
    if (f.file == settings) setenv("SHIFT_SETTINGS_FILE", (lib_.Root() + settings).c_str(), 1);
    if (f.folder) {
      std::filesystem::remove(lib_.Root() + f.file);
      std::filesystem::create_directories(lib_.Root() + f.file + "/x");
    } else {
      lib_.Env().WriteFile(f.file, f.contents);
    }
    ReloadResStrings();
    business_.reset();
    LibraryFinalize();
    LibraryInitialize();
    std::string failure;
    try {
      NewBusiness();
    } catch (const Exception& e) {
      failure = e.Message();
    }
    const Answer answer = Ask("GetData", Request("<PropertyList>NO001</PropertyList>"));
    const Answer help = Ask("Help", Request(""));
    if (f.outcome == kServes) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(answer.status, "0") << answer.error << answer.refusal;
      EXPECT_EQ(answer.rows, 3);
      EXPECT_EQ(help.status, "0") << help.error << help.refusal;
    } else {
      // The initialisation raises (a definition that cannot be read, the
      // company lookup without a database), or the requests fail with a
      // message.
      bool requests_fail = true;
      for (const Answer* a : {&answer, &help})
        requests_fail = requests_fail && (a->refused ? a->refusal != "" : a->status != "0" && a->error != "");
      EXPECT_TRUE(failure != "" || requests_fail) << answer.response;
    }
    if (f.check) f.check();
    // Back to the installation as it was.
    std::filesystem::remove_all(lib_.Root() + f.file);
    lib_.Env().WriteFile("GatewayConfig.ini", good_config);
    lib_.Env().WriteFile("Modi/Obj/Shift.xml", kDefinition);
    std::filesystem::remove(lib_.Root() + "Modi/Shift.res.ini");
    setenv("SHIFT_SETTINGS_FILE", (lib_.Root() + "no-settings.ini").c_str(), 1);
  }
  ReloadResStrings();
}

}  // namespace
}  // namespace shift::test
