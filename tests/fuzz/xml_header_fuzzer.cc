// The header normalisation and the parse of every request and definition
// text. NormalizeXMLHeader only inserts the declaration, its encoding and
// the entity declaration; the serialised root element of a parsed text
// parses again to the same character data, and to itself after one round.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/XmlUtils.h"
#include "tests/fuzz/FuzzInstall.h"

namespace {

void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

// True when `normalized` is `text` with some of the insertions that
// NormalizeXMLHeader may make.
bool OnlyInsertions(std::string_view text, std::string normalized) {
  using namespace shift;
  const std::string declaration(kXmlDeclaration), entity(kEntityDeclaration);
  if (normalized == text) return true;
  if (normalized == declaration + std::string(text)) return true;
  if (normalized == declaration + entity + std::string(text)) return true;
  // Inserted at the first "?>" of the text: the entity declaration behind
  // it, the encoding attribute before it.
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return false;
  for (int variant = 0; variant < 3; ++variant) {
    std::string candidate(text);
    if (variant != 1) candidate.insert(end + 2, entity);
    if (variant != 0) candidate.insert(end, kEncodingAttribute);
    if (candidate == normalized) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shift;
  fuzz::Installation::Get();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string normalized = NormalizeXMLHeader(text);
  if (!OnlyInsertions(text, normalized)) Fail("the header normalisation changed the text:", normalized);

  xml::Document doc = ParseXMLDocument(text);
  xml::Node root = doc.DocumentElement();
  if (root.IsNull()) return 0;
  // The serialised root parses again to the same character data; a second
  // round changes nothing more (the first may join adjacent CDATA sections
  // whose separating white space was dropped). The parser keeps "&" of a
  // namespace value as "&#38;", so texts with namespace declarations are
  // not compared byte for byte.
  const std::string serialised = root.Xml();
  xml::Node again = LoadXMLDocument(serialised).DocumentElement();
  if (again.IsNull()) Fail("the serialised root element does not parse:", serialised);
  if (again.Text() != root.Text()) Fail("the serialised root element lost text:", serialised);
  const std::string twice = again.Xml();
  if (serialised.find("xmlns") == std::string::npos && LoadXMLDocument(twice).DocumentElement().Xml() != twice)
    Fail("the serialised root element does not parse to itself:", twice);
  doc.Xml();
  return 0;
}
