// A small value type for field values and query parameters: null, a Boolean,
// a 64-bit integer, a floating-point number, a text (a byte string in the
// system code page) or a date-time.
//
// A default-constructed TVariant is null. Date-times are stored apart from
// plain numbers so that a parameter or a field knows which one it holds;
// create one with TVariant::FromDateTime. The accessors answer the stored
// value only when the variant holds that kind (AsText of an integer is not a
// conversion); the conversions between kinds belong to the fields (see
// platform/Database.h), which know the locale rules.
#ifndef SHIFT_PLATFORM_VARIANT_H_
#define SHIFT_PLATFORM_VARIANT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Env.h"  // TDateTime

namespace shift {

class TVariant {
 public:
  enum Kind : uint8_t { vkNull, vkBool, vkInt, vkFloat, vkText, vkDateTime };

  TVariant() = default;
  TVariant(bool value) : kind_(vkBool), int_(value ? 1 : 0) {}  // NOLINT: implicit on purpose
  TVariant(int value) : kind_(vkInt), int_(value) {}             // NOLINT
  TVariant(int64_t value) : kind_(vkInt), int_(value) {}         // NOLINT
  TVariant(double value) : kind_(vkFloat), float_(value) {}      // NOLINT
  TVariant(std::string value) : kind_(vkText), text_(std::move(value)) {}  // NOLINT
  TVariant(std::string_view value) : kind_(vkText), text_(value) {}        // NOLINT
  TVariant(const char* value) : kind_(vkText), text_(value) {}             // NOLINT

  static TVariant FromDateTime(TDateTime value) {
    TVariant v;
    v.kind_ = vkDateTime;
    v.float_ = value;
    return v;
  }
  static TVariant Null() { return TVariant(); }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == vkNull; }

  // The stored value; false, 0, 0.0 or "" when the variant holds another kind.
  bool AsBool() const { return kind_ == vkBool && int_ != 0; }
  int64_t AsInt64() const { return kind_ == vkInt || kind_ == vkBool ? int_ : 0; }
  double AsFloat() const { return kind_ == vkFloat || kind_ == vkDateTime ? float_ : 0.0; }
  TDateTime AsDateTime() const { return kind_ == vkDateTime ? float_ : 0.0; }
  const std::string& AsText() const { return text_; }

  // Same kind and same value (texts compared byte for byte; null equals null).
  friend bool operator==(const TVariant& a, const TVariant& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case vkNull: return true;
      case vkBool:
      case vkInt: return a.int_ == b.int_;
      case vkFloat:
      case vkDateTime: return a.float_ == b.float_;
      case vkText: return a.text_ == b.text_;
    }
    return false;
  }

 private:
  Kind kind_ = vkNull;
  union {
    int64_t int_ = 0;
    double float_;
  };
  std::string text_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_VARIANT_H_
