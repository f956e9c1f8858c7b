// A text that wraps a failure's own text in one place ("Export task failed: {}"). It is checked
// by fmt when the program is compiled, so a text with a wrong place fails the build, not the
// call that needed it.
//
// Thread safety: an immutable value.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace orvu::core {

class FailureText {
 public:
  consteval FailureText() : format_("") {}
  template <class Text>
  consteval FailureText(const Text& text) : format_(text), set_(true) {}

  bool empty() const { return !set_; }
  std::string_view text() const { return {format_str().data(), format_str().size()}; }
  // The text with `what` in its place.
  std::string with(std::string_view what) const {
    return fmt::vformat(format_str(), fmt::make_format_args(what));
  }

 private:
  fmt::string_view format_str() const { return format_; }
  fmt::format_string<std::string_view> format_;
  bool set_ = false;
};

}  // namespace orvu::core
