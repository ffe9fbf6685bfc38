#include "platform/XmlCheck.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/CodePage.h"

namespace shift::xml {

namespace {

void IgnoreStructuredError(void*, xmlErrorPtr) {}

// What the callbacks learn: the element depth, and whether anything but the
// root element stood at the top level.
struct Walk {
  int depth = 0;
  bool outside = false;
};

Walk& WalkOf(void* context) {
  return *static_cast<Walk*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void StartElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int,
                  const xmlChar**, int, int, const xmlChar**) {
  ++WalkOf(context).depth;
}

void EndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  --WalkOf(context).depth;
}

void Comment(void* context, const xmlChar*) {
  Walk& walk = WalkOf(context);
  if (walk.depth == 0) walk.outside = true;
}

void Instruction(void* context, const xmlChar*, const xmlChar*) {
  Walk& walk = WalkOf(context);
  if (walk.depth == 0) walk.outside = true;
}

}  // namespace

bool IsWellFormedElement(std::string_view text) {
  std::string utf8 = codepage::ToUtf8(text);
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX) || utf8.front() != '<' ||
      utf8.back() != '>' || utf8[1] == '?' || utf8[1] == '!')
    return false;
  // A SAX handler that keeps nothing: the parser checks the text, the
  // callbacks only see whether comments or instructions stand beside the
  // root element. The structured error handler keeps errors off stderr.
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = StartElement;
  sax.endElementNs = EndElement;
  sax.comment = Comment;
  sax.processingInstruction = Instruction;
  sax.serror = IgnoreStructuredError;
  Walk walk;
  xmlParserCtxtPtr parser = xmlCreateMemoryParserCtxt(utf8.data(), static_cast<int>(utf8.size()));
  if (parser == nullptr) return false;
  // The same limits as Document::Parse: no huge texts, no network, no
  // external DTD.
  xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSAXHandlerPtr saved = parser->sax;
  parser->sax = &sax;
  parser->userData = parser;
  parser->_private = &walk;
  xmlParseDocument(parser);
  bool ok = parser->wellFormed != 0 && !walk.outside;
  parser->sax = saved;
  xmlFreeParserCtxt(parser);
  return ok;
}

}  // namespace shift::xml
