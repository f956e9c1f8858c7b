// A document read as numbered units (pages, slides, sheets, text windows, a picture) with their
// texts and image references, and the blocking reader that makes them.
//
// Thread safety: stateless; PDF reads take the engine gate (engine.hpp) for their whole range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::documents {

struct DocUnit {
  uint32_t n = 0;
  std::string label;
  std::string text;
  bool low_text = false;
  std::vector<std::string> image_refs;
};

struct DocUnits {
  std::string doc_format;
  std::string unit_kind;
  uint32_t total_units = 0;
  std::vector<DocUnit> units;
};

// Keys in their fixed order; a unit without image references has no image_refs key.
nlohmann::ordered_json to_json(const DocUnits& units);

// Trimmed text shorter than this stands too thin for its unit.
inline constexpr size_t LOW_TEXT_BYTES = 64;
bool is_low_text(std::string_view text);

// Reads the file at a canonical path, choosing the reader by its extension.
DocUnits read_doc_units(const std::filesystem::path& path, std::optional<uint32_t> unit_start,
                        std::optional<uint32_t> unit_end);

// The file name's extension, lower-cased; empty when there is none.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace orvu::documents
