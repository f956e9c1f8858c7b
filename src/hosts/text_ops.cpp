/*
 * Small ASCII and whitespace helpers for the host code.
 */
#include "hosts/internal/text_ops.hpp"

#include "core/text.hpp"

namespace orvu::hosts::text {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Repeated copies all go, so "a//" with "/" gives "a".
std::string_view strip_trailing(std::string_view text, std::string_view piece) {
  while (!piece.empty() && text.ends_with(piece)) text.remove_suffix(piece.size());
  return text;
}

std::string_view strip_leading(std::string_view text, std::string_view piece) {
  while (!piece.empty() && text.starts_with(piece)) text.remove_prefix(piece.size());
  return text;
}

std::string_view trim(std::string_view text) {
  return core::trim_unicode_space(text);
}

}  // namespace orvu::hosts::text
