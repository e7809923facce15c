// TextEnum: a text type with named constants, for the enumerations of the
// driver records (RangeMethod, Active, ...).
//
// A TextEnum holds any text: the named constants are the values the program
// acts on, and any other text is kept and simply matches none of them.
// Comparison is exact, letter case included. Each enumeration is its own type
// (distinguished by its tag), so a constant of one cannot be compared with or
// assigned to another by mistake.
//
// Plain value type; a const TextEnum may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rowcast::entity {

template <class Tag>
class TextEnum {
 public:
  // A named value of this enumeration; constexpr, so constants cost nothing.
  struct Constant {
    std::string_view text;
  };

  TextEnum() = default;
  TextEnum(Constant c) : text_(c.text) {}
  TextEnum(std::string text) : text_(std::move(text)) {}
  TextEnum(std::string_view text) : text_(text) {}
  TextEnum(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool operator==(const TextEnum& other) const = default;
  bool operator==(Constant c) const { return text_ == c.text; }
  bool operator==(std::string_view text) const { return text_ == text; }
  bool operator==(const std::string& text) const { return text_ == text; }
  bool operator==(const char* text) const { return text_ == text; }

 private:
  std::string text_;
};

}  // namespace rowcast::entity
