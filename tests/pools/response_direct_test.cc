// The response document written without a DOM when every section can be
// taken as it is: the same bytes as the plain way (the joined sections
// parsed and serialised as one document), for hostile values, handlers set
// and not set, and code pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "pools/BaseClass.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// The bytes are two GBK characters. Under the UTF-8 page of the first test they are malformed,
// since 0xB0 can't start a UTF-8 sequence, so the same value covers both readable and unreadable
// text.
const std::string kGbkShift = "\xB0\xE0\xB4\xCE";
// The second byte, 0x7C, is also the code of "|". A search for the separator that goes byte by
// byte would cut this character in two.
const std::string kTrailBar = "\x81\x7C";

// The plain way: every section's text joined, parsed with the header and
// serialised as one document.
std::string PlainResponse(TBufferPool& buffer) {
  // Sections are joined in pool order with the extra XML last, which is the order GetXML has to
  // match. A null entry adds nothing, as the "a null entry" row expects.
  std::string joined;
  for (int i = 0; i < buffer.Pools.Count(); ++i)
    if (TBasePool* pool = buffer.Pools.Items(i)) joined += pool->GetXML();
  joined += buffer.GetExtraXML();
  return ServiceDocumentXML(joined);
}

// The reference is taken before the pool moves into the buffer. It stays good as long as the
// buffer holds the pool, which lets a row below set a handler on it.
TTextNodePool& AddText(TBufferPool& buffer, const std::string& name, const std::string& value) {
  auto pool = std::make_unique<TTextNodePool>();
  pool->Value = value;
  TTextNodePool& ref = *pool;
  buffer.Pools.AddPool(name, std::move(pool));
  return ref;
}

class ResponseDirectTest : public ::testing::Test {
 protected:
  ResponseDirectTest() : lib_(test::LibraryOptions().NoConfig()) {}
  // The code page is process-wide and the first test ends on GB18030, so GBK is put back for
  // whatever runs next.
  ~ResponseDirectTest() override { codepage::SetSystemCodePage("GBK"); }

  test::LibraryScope lib_;
};

TEST_F(ResponseDirectTest, HostileValuesGiveThePlainBytes) {
  // The string with a NUL gives its length, 3 + 1 + 6 = 10, because a plain literal would stop at
  // the NUL. The value "a\x81" ends in a GBK lead byte with no trail byte.
  const std::vector<std::string> values = {
      "", "0", "-1", "The request cannot be read: line 1: Couldn't find end of Start Tag a",
      "<Error>&amp;</Error>", "a\rb\r\n\tc", "\r\n", " ", " x ", "\x01\x1F", "&stdd;|" + kTrailBar,
      kGbkShift + "<>&\"'", "\x80", "\xFF", "a\x81", "\xA1\xA1", std::string("nul\0inside", 10), "]]>"};
  for (const char* page : {"GBK", "UTF-8", "GB18030"}) {
    codepage::SetSystemCodePage(page);
    for (const std::string& error : values) {
      for (const std::string& key : {std::string(), std::string("NO001|NO002"), kGbkShift}) {
        SCOPED_TRACE(std::string(page) + " error '" + error + "' key '" + key + "'");
        TBufferPool buffer;
        // An empty key stands for a response with no Key section, not for an empty one.
        if (!key.empty()) AddText(buffer, "Key", key);
        AddText(buffer, "Error", error);
        AddText(buffer, "Status", error.empty() ? "0" : "-1");
        const std::string plain = PlainResponse(buffer);
        EXPECT_EQ(buffer.GetXML(), plain);
        // Two empty strings would also compare equal, so the plain text must hold something.
        ASSERT_NE(plain, "");
      }
    }
  }
}

TEST_F(ResponseDirectTest, SectionsThatNeedTheDomGiveThePlainBytes) {
  // Each row adds sections that cannot be taken as they are beside the
  // text sections that can.
  struct Row {
    // The pointer takes the row lambdas because they capture nothing.
    const char* what;
    void (*add)(TBufferPool&);
  };
  const Row rows[] = {
      {"nothing at all", [](TBufferPool&) {}},
      {"only empty sections", [](TBufferPool& b) { b.Pools.AddPool("Object", std::make_unique<TDefaultPool>()); }},
      {"a verbatim section",
       [](TBufferPool& b) {
         auto pool = std::make_unique<TDefaultPool>();
         pool->Value = "<Object ID=\"1\"><Memo>&amp;stdd;</Memo>  <x>\r\n</x></Object>";
         b.Pools.AddPool("Object", std::move(pool));
       }},
      {"a handler that changes the text",
       [](TBufferPool& b) {
         AddText(b, "Key", "k").OnAfterGetXML = [](TBasePool&, std::string& xml) { xml += "<!--c--><More>&amp;</More>"; };
       }},
      {"a handler that writes the text",
       [](TBufferPool& b) {
         AddText(b, "Key", "k").OnGetXML = [](TBasePool&, std::string& xml) { xml = "<Key>  spaced  </Key>"; };
       }},
      {"a handler before the text",
       [](TBufferPool& b) {
         // Handlers run again for the plain way. This one assigns a fixed value, so a second run
         // gives the same text.
         AddText(b, "Key", "k").OnBeforeGetXML = [](TBasePool& p) { static_cast<TTextNodePool&>(p).Value = "\t\n"; };
       }},
      {"a derived text pool",
       [](TBufferPool& b) {
         // The separator belongs to the global parameters, not to the pool, and nothing in this
         // table sets it back.
         GlobleParams->Seperator = "|";
         auto pool = std::make_unique<TOrderListPool>();
         pool->Value = "a,b";
         b.Pools.Add(std::move(pool));
       }},
      {"a name the direct writer leaves to the DOM", [](TBufferPool& b) { AddText(b, "p:Key", "v"); }},
      {"a value the direct writer leaves to the DOM", [](TBufferPool& b) { AddText(b, "Key", "a\x81"); }},
      {"a null entry", [](TBufferPool& b) { b.Pools.Add(static_cast<TBasePool*>(nullptr)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TBufferPool buffer;
    row.add(buffer);
    AddText(buffer, "Error", kGbkShift + "<&>");
    AddText(buffer, "Status", "-1");
    EXPECT_EQ(buffer.GetXML(), PlainResponse(buffer));
  }
}

}  // namespace
}  // namespace shift
