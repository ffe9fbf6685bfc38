// Reading the installation's initialisation file (GatewayConfig.ini) the
// way the module reads it, for the few values the supervisor needs.
#ifndef SHIFT_HOST_SERVE_INI_H_
#define SHIFT_HOST_SERVE_INI_H_

#include <optional>
#include <string>

namespace shift::serve {

// The value of `key` in `section` of an initialisation file: names without
// regard to letter case, blanks around the value and one pair of enclosing
// quotes removed. None when the file, the section or the key is missing.
std::optional<std::string> IniValue(const std::string& file, const std::string& section,
                                    const std::string& key);

// An integer value as the module reads one: decimal, "0x" or "$" hex; none
// when the text is not such a number.
std::optional<long> IniInteger(const std::string& text);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_INI_H_
