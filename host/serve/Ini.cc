/*
 * Looks up one value by scanning the text from the top on each call, and turns such a value into a
 * number. Nothing is cached, so an edited file is seen by the next lookup. A missing name and text
 * that is no number both come back as an empty optional, which leaves the choice of a default to
 * the caller.
 */
#include "host/serve/Ini.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace shift::serve {

std::optional<std::string> IniValue(const std::string& file, const std::string& section,
                                    const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto trim = [](const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  std::string current;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      // For "[Options]" the bracket closes at 8, so 7 characters are taken: "options" once
      // lowered. Without a closing bracket the rest of the line is the name.
      size_t close = text.find(']');
      current = lower(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos || current != lower(section)) continue;
    if (lower(trim(text.substr(0, eq))) != lower(key)) continue;
    std::string value = trim(text.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<long> IniInteger(const std::string& value) {
  char* end = nullptr;
  const char* text = value.c_str();
  long number = 0;
  bool numeric = false;
  if (value.compare(0, 2, "0x") == 0 || value.compare(0, 2, "0X") == 0) {
    // A bare "0x" parses nothing and still stops at the terminator, so the length test is what
    // turns it down; "0x1F" gives 31.
    number = std::strtol(text + 2, &end, 16);
    numeric = value.size() > 2 && *end == '\0';
  } else if (!value.empty() && value[0] == '$') {
    number = std::strtol(text + 1, &end, 16);
    numeric = value.size() > 1 && *end == '\0';
  } else {
    number = std::strtol(text, &end, 10);
    numeric = !value.empty() && *end == '\0';
  }
  if (!numeric) return std::nullopt;
  return number;
}

}  // namespace shift::serve
