// Lexical normalisation of file paths, the one rule of the system for
// resolving "." and ".." without asking the file system (the module's
// installation folders, derived from its own path). Header only, so that
// the hosts may use it as well.
#ifndef SHIFT_PLATFORM_PATH_H_
#define SHIFT_PLATFORM_PATH_H_

#include <string>
#include <string_view>
#include <vector>

namespace shift::path {

// `path` with "." components dropped, "//" collapsed and each ".." taking
// away the component before it, the way the file system reads a path whose
// components are all folders:
//   - an absolute path never goes above "/": a ".." there is dropped;
//   - a relative path keeps the ".." that it cannot resolve, at its start
//     ("a/../../b" is "../b", never "b" or "/b");
//   - a path that ends with "/" keeps its final "/"; one that does not gets
//     none ("/" stays "/");
//   - a relative path that resolves to nothing is "" ("." and "a/.."
//     included), and "" stays "".
// Symbolic links are not followed: "link/.." is the folder of the link.
inline std::string Normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::string_view part : parts) {
    out += part;
    out += '/';
  }
  if (!path.empty() && path.back() != '/' && !parts.empty()) out.pop_back();
  return out;
}

}  // namespace shift::path

#endif  // SHIFT_PLATFORM_PATH_H_
