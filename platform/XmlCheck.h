// A well-formedness check that builds no tree.
//
// The response writer uses it on large sections that it already holds in
// serialised form: a streaming parse tells whether the section would load,
// at a fraction of the cost of building its DOM.
#ifndef SHIFT_PLATFORM_XMLCHECK_H_
#define SHIFT_PLATFORM_XMLCHECK_H_

#include <string_view>

namespace shift::xml {

// True when `text` (system code page, no XML declaration) is one
// well-formed element with nothing before or after it, that the parser of
// Document::Parse would load within its limits (text and attribute sizes,
// nesting depth). Only the predefined entities and character references may
// be used: any other entity reference makes the answer false, since no
// document type declares it. Linear in the text; never raises.
bool IsWellFormedElement(std::string_view text);

}  // namespace shift::xml

#endif  // SHIFT_PLATFORM_XMLCHECK_H_
