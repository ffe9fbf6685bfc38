// The service's HTTP/1.1 parser on its own: every bound at its edge (the
// limit passes, one byte more is refused), every ambiguous framing refused,
// and the same answers whether a request arrives whole or byte by byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/serve/Http.h"

namespace {

using shift::serve::HttpLimits;
using shift::serve::HttpParser;
using Result = HttpParser::Result;

// The result of feeding one text to a parser. `status` is also -1 when the text ran out while the
// parser still wanted more; no table expects that value, so a parser that waits instead of
// refusing fails its case.
struct Outcome {
  int status = 0;        // 0: parsed; else the refusal
  std::string body;      // the decoded body
  size_t used = 0;       // bytes the request took
  bool head_seen = false;
};

// Feeds `text` in pieces of `step` bytes (0: whole), as a connection would.
Outcome Feed(const HttpLimits& limits, const std::string& text, size_t step = 0) {
  HttpParser parser(limits);
  Outcome out;
  std::string buffer;
  size_t fed = 0;
  // Parses before feeding, so the first call sees an empty buffer and has to ask for more. Bytes
  // the parser reports as used are dropped; the rest are offered again together with the next
  // piece.
  for (;;) {
    size_t used = 0;
    Result r = parser.Parse(buffer, &used);
    buffer.erase(0, used);
    out.used += used;
    if (r == Result::kHead) {
      out.head_seen = true;
      // Goes back to Parse without feeding: the body may already be in the buffer, and when the
      // whole text was fed at once there is nothing left to add.
      continue;
    }
    if (r == Result::kDone) {
      out.body = parser.request().body;
      return out;
    }
    if (r == Result::kError) {
      out.status = parser.status();
      return out;
    }
    if (fed >= text.size()) {
      out.status = -1;  // wants more
      return out;
    }
    // The last piece may be shorter: 10 bytes in steps of 7 go in as 7 and 3.
    size_t n = step == 0 ? text.size() - fed : std::min(step, text.size() - fed);
    buffer.append(text, fed, n);
    fed += n;
  }
}

// A POST with a valid request line and Host, so the framing under test is what decides the result.
// `extra_headers` must end its lines with CRLF, as the blank line is added right after it.
std::string Post(const std::string& extra_headers, const std::string& body) {
  return "POST /operators/Help HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n" + body;
}

// The limits are small and differ from one another, so a case meets the bound it names first. The
// "never ended" texts stop without a line end: the parser has to refuse them by their length
// alone, or Feed reports -1. Byte by byte, a line at the limit is followed by its CR as the next
// byte, which must not count as one byte over.
TEST(HttpParser, BoundsAtTheirEdges) {
  HttpLimits limits;
  limits.request_line = 100;
  limits.header_line = 60;
  limits.header_count = 5;
  limits.header_bytes = 400;
  limits.body = 50;
  // A request line of exactly n bytes (CRLF excluded).
  auto line_of = [](size_t n) {
    std::string start = "GET /";
    std::string end = " HTTP/1.1";
    // For n = 100 the fixed parts take 5 and 9 bytes, leaving 86 times 'a'.
    return start + std::string(n - start.size() - end.size(), 'a') + end;
  };
  // "X-Pad: " is 7 bytes, so n = 60 gets 53 times 'b'. n must be at least 7, or the subtraction
  // wraps around.
  auto header_of = [](size_t n) { return "X-Pad: " + std::string(n - 7, 'b'); };
  std::string four_headers;
  // With Host these make five headers, exactly header_count; the case one over adds X-9. In the
  // chunked cases below, the size 32 is hexadecimal for 50, the body limit, so a following chunk
  // of size 1 is refused at its size line, before any data.
  for (int i = 0; i < 4; ++i) four_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string text;
    int status;
  } cases[] = {
      {"request line at the limit", line_of(100) + "\r\nHost: x\r\n\r\n", 0},
      {"request line one over", line_of(101) + "\r\nHost: x\r\n\r\n", 414},
      {"request line one over, never ended", line_of(101), 414},
      {"header line at the limit", "GET / HTTP/1.1\r\nHost: x\r\n" + header_of(60) + "\r\n\r\n", 0},
      {"header line one over", "GET / HTTP/1.1\r\nHost: x\r\n" + header_of(61) + "\r\n\r\n", 431},
      {"header line one over, never ended", "GET / HTTP/1.1\r\nHost: x\r\n" + header_of(61), 431},
      {"header count at the limit", "GET / HTTP/1.1\r\nHost: x\r\n" + four_headers + "\r\n", 0},
      {"header count one over", "GET / HTTP/1.1\r\nHost: x\r\n" + four_headers + "X-9: v\r\n\r\n", 431},
      {"body at the limit", Post("Content-Length: 50\r\n", std::string(50, 'c')), 0},
      {"body one over, refused before it is read", Post("Content-Length: 51\r\n", ""), 413},
      {"chunked body at the limit", Post("Transfer-Encoding: chunked\r\n", "32\r\n" + std::string(50, 'c') + "\r\n0\r\n\r\n"), 0},
      {"chunked body one over", Post("Transfer-Encoding: chunked\r\n", "32\r\n" + std::string(50, 'c') + "\r\n1\r\n"), 413},
      {"a huge chunk refused by its size line", Post("Transfer-Encoding: chunked\r\n", "fffffff\r\n"), 413},
  };
  // Whole and byte by byte must give the same status, so a check may not depend on how much of the
  // request has arrived.
  for (const Case& c : cases)
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step ? ", byte by byte" : ", whole"));
      EXPECT_EQ(Feed(limits, c.text, step).status, c.status);
    }
  // The header section's total: 400 bytes pass, 401 do not (lines of
  // any length here).
  limits.header_line = 1000;
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // The total counts the request line and the closing blank line too. `head` is 25 bytes, "X-Pad:
  // " 7 and the two line ends 4, which leaves 364 for the padding: 25 + 7 + 364 + 4 = 400. The
  // extra 'p' below makes it 401.
  std::string pad = "X-Pad: " + std::string(400 - head.size() - 7 - 4, 'p');
  EXPECT_EQ(Feed(limits, head + pad + "\r\n\r\n").status, 0);
  EXPECT_EQ(Feed(limits, head + pad + "p\r\n\r\n").status, 431);
}

// Refuses whatever two HTTP implementations could read as different message ends, even where the
// values agree, as with two equal Content-Lengths. The digit count of a length is bounded as well
// as its value: sixteen hex digits that mean 5 get 400, and so does a decimal length of 19 digits,
// rather than the 413 of a body that is too large. Version, content coding and expectation have
// their own statuses: 505, 415 and 417.
TEST(HttpParser, AmbiguousFramingIsRefused) {
  HttpLimits limits;
  struct Case {
    const char* name;
    std::string text;
    int status;
  } cases[] = {
      {"Content-Length and Transfer-Encoding", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"Transfer-Encoding and Content-Length", Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"two equal Content-Lengths", Post("Content-Length: 2\r\nContent-Length: 2\r\n", "ab"), 400},
      {"a Content-Length list", Post("Content-Length: 2, 2\r\n", "ab"), 400},
      {"a signed length", Post("Content-Length: +2\r\n", "ab"), 400},
      {"a length with letters", Post("Content-Length: 2abc\r\n", "ab"), 400},
      {"a negative length", Post("Content-Length: -1\r\n", ""), 400},
      {"a length of 19 digits", Post("Content-Length: 1000000000000000000\r\n", ""), 400},
      {"two Transfer-Encodings", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"gzip then chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
      {"identity coding", Post("Transfer-Encoding: identity\r\n", ""), 400},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"bare LF ends a header", "GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
      {"bare LF ends the head", "GET / HTTP/1.1\r\nHost: x\r\n\n", 400},
      {"a CR inside a header", "GET / HTTP/1.1\r\nHost: x\rY: z\r\n\r\n", 400},
      {"a folded header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"a NUL in a header", std::string("GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n", 30), 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"a chunk size with a sign", Post("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n"), 400},
      {"a chunk size with 0x", Post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"), 400},
      {"a chunk size with a blank first", Post("Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n"), 400},
      {"a chunk size of 16 hex digits", Post("Transfer-Encoding: chunked\r\n", "0000000000000005\r\nhello\r\n0\r\n\r\n"), 400},
      {"a chunk longer than its size", Post("Transfer-Encoding: chunked\r\n", "5\r\nhello!\r\n0\r\n\r\n"), 400},
      {"a chunk size line ending in LF", Post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"), 400},
      {"Content-Encoding gzip", Post("Content-Encoding: gzip\r\nContent-Length: 0\r\n", ""), 415},
      {"Content-Encoding identity", Post("Content-Encoding: identity\r\nContent-Length: 0\r\n", ""), 415},
      {"an unknown expectation", Post("Expect: 200-ok\r\nContent-Length: 0\r\n", ""), 417},
  };
  for (const Case& c : cases)
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step ? ", byte by byte" : ", whole"));
      EXPECT_EQ(Feed(limits, c.text, step).status, c.status);
    }
}

TEST(HttpParser, PlainRequestsAndWhatTheyTake) {
  HttpLimits limits;
  // The chunks of 5 and 6 bytes join to "hello world". The chunk extension and the trailer have to
  // be consumed without showing up in the body.
  const std::string chunked = Post("Transfer-Encoding: chunked\r\n", "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Steps of 7 put the cuts at varying places inside size lines, data and line ends, which neither
  // the whole text nor single bytes do.
  for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    Outcome out = Feed(limits, chunked + next, step);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.body, "hello world");
    EXPECT_TRUE(out.head_seen);
    // The request takes its own bytes only: the pipelined one stays.
    if (step == 0) {
      // Had the parser taken bytes of the second request, a connection would lose that request or
      // start reading in its middle.
      EXPECT_EQ(out.used, chunked.size());
    }
    Outcome plain = Feed(limits, Post("Content-Length: 5\r\n", "abcde") + next, step);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.body, "abcde");
  }
  // Empty lines before a request are skipped, a few.
  EXPECT_EQ(Feed(limits, "\r\n\r\n" + next).status, 0);
  // Two empty lines pass and five do not; the test leaves open where between them the bound lies.
  EXPECT_EQ(Feed(limits, "\r\n\r\n\r\n\r\n\r\n" + next).status, 400);

  // From here the parser is called directly, to look at the parsed head. HTTP/1.0 needs no Host,
  // and stays open because the request asks for keep-alive.
  HttpParser parser(limits);
  size_t used = 0;
  ASSERT_EQ(parser.Parse("GET /a?b=c HTTP/1.0\r\nConnection: keep-alive\r\nX-Y:  z \r\n\r\n", &used),
            Result::kHead);
  EXPECT_EQ(parser.request().path, "/a");
  EXPECT_EQ(parser.request().query, "b=c");
  EXPECT_TRUE(parser.request().keep_alive);
  // The lookup ignores case, and the blanks around the value are gone. The ASSERT comes first
  // because the next line dereferences the pointer.
  ASSERT_NE(parser.request().Header("x-y"), nullptr);
  EXPECT_EQ(*parser.request().Header("x-y"), "z");
  // Reset makes the parser ready for another head, although the first request was not taken to
  // kDone. The second head writes Close and 100-Continue in mixed case, so both values must be
  // compared without regard to case.
  parser.Reset();
  ASSERT_EQ(parser.Parse("GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\nExpect: 100-Continue\r\n\r\n", &used),
            Result::kHead);
  EXPECT_FALSE(parser.request().keep_alive);
  EXPECT_TRUE(parser.request().expect_continue);
}

TEST(HttpParser, QueryAndMediaTypeParameters) {
  using shift::serve::ParseMediaType;
  using shift::serve::QueryParameter;
  struct QueryCase {
    const char* query;
    // What QueryParameter returns: 1 for found once, 0 for absent, -1 for repeated or malformed.
    // Names are decoded before they are compared: %6F is 'o', so "fact%6Fry=01&factory=02" names
    // factory twice and gives -1.
    int found;
    const char* value;
  } queries[] = {
      {"", 0, ""},
      {"other=1", 0, ""},
      {"factory=01", 1, "01"},
      {"a=1&factory=0%31", 1, "01"},
      {"factory=01&factory=01", -1, ""},
      {"factory=02=01", -1, ""},
      {"factory", -1, ""},
      {"factory=0%", -1, ""},
      {"factory=01%00", -1, ""},
      {"fact%6Fry=01&factory=02", -1, ""},
  };
  for (const QueryCase& q : queries) {
    SCOPED_TRACE(q.query);
    std::string value;
    EXPECT_EQ(QueryParameter(q.query, "factory", &value), q.found);
    // The value is compared for a parameter found once; the table's empty strings in the other
    // rows are not checked.
    if (q.found == 1) {
      EXPECT_EQ(value, q.value);
    }
  }
  // A quoted value may hold a semicolon without ending the parameter, and a backslash in it
  // escapes the next character, so "x\"y" comes out as x"y. An open quote, a parameter without a
  // value and a type without a slash are refused.
  struct TypeCase {
    const char* text;
    bool ok;
    const char* charset;  // the charset parameter's value
  } types[] = {
      {"text/xml", true, ""},
      {"text/xml; charset=utf-8", true, "utf-8"},
      {"text/xml;charset=\"utf-8\"", true, "utf-8"},
      {"text/xml; charset=\"a;b\"", true, "a;b"},
      {"text/xml; CHARSET=GBK; q=1", true, "GBK"},
      {"text/xml; charset=\"x\\\"y\"", true, "x\"y"},
      {"text/xml; charset=\"open", false, ""},
      {"text/xml; charset", false, ""},
      {"text/xml; charset=", false, ""},
      {"xml", false, ""},
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.text);
    std::string type;
    std::vector<std::pair<std::string, std::string>> parameters;
    ASSERT_EQ(ParseMediaType(t.text, &type, &parameters), t.ok);
    // A refused text has no parameters worth checking.
    if (!t.ok) continue;
    std::string charset;
    // The name is compared exactly, so the row with CHARSET passes only if ParseMediaType
    // lowercases names; its value GBK must keep its case.
    for (const auto& [name, value] : parameters)
      if (name == "charset") charset = value;
    EXPECT_EQ(charset, t.charset);
  }
}

}  // namespace
