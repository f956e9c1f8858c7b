// The XML workbook readers behind read_workbook: Office Open XML and OpenDocument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "documents/sheets.hpp"

namespace orvu::documents {

// The largest sheet the formats allow; cells past it are not kept.
inline constexpr uint32_t MAX_ROWS = 1u << 20;
inline constexpr uint32_t MAX_COLS = 1u << 14;

std::vector<Sheet> read_xlsx(const std::filesystem::path& path);
std::vector<Sheet> read_ods(const std::filesystem::path& path);

}  // namespace orvu::documents
