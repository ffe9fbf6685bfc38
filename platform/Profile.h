// Initialisation files ("profile files"): sections in brackets and
// "key=value" lines, read the way the gateway's own tools read them.
//
//   - Section and key names match without regard to ASCII letter case.
//   - Blanks and tabs around a name or a value are dropped, and one pair of
//     enclosing quotation marks (double or single) is removed from a value.
//   - A value is read up to 2047 bytes (a double-byte character is never
//     cut in half).
//   - Lines starting with ";" are comments; lines without "=" and lines
//     before the first section are ignored. When a section or a key occurs
//     more than once, the first key found in file order wins.
//   - Integer values are decimal, or hexadecimal with the prefix "0x" or
//     "$"; a value that is not a number, or is empty, counts as absent.
//     Boolean values are integers: 0 is false, any other number true.
//
// Texts are bytes in the system code page; nothing is converted.
#ifndef SHIFT_PLATFORM_PROFILE_H_
#define SHIFT_PLATFORM_PROFILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shift {

class TIniFile {
 public:
  // Reads the file through the environment (Env::Default()). A file that is
  // missing or cannot be read gives an empty profile: every read answers
  // its default.
  explicit TIniFile(const std::string& file_name);
  // A profile parsed from text in memory (FileName() is empty).
  static TIniFile FromText(std::string_view text);

  const std::string& FileName() const { return file_name_; }
  // False when the file could not be read.
  bool Loaded() const { return loaded_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  // The raw text of the key, or null when it is absent.
  const std::string* ReadRaw(std::string_view section, std::string_view key) const { return Find(section, key); }

 private:
  TIniFile() = default;
  void Parse(std::string_view text);
  // The value of the key, or null when it is absent.
  const std::string* Find(std::string_view section, std::string_view key) const;

  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::string file_name_;
  bool loaded_ = false;
  std::vector<Section> sections_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_PROFILE_H_
