// Embedding on request (`ai_embed`) and the batch backfill of knowledge nodes without an
// embedding (`embeddings_backfill`).
//
// Thread safety: both run on any worker thread; the backfill takes the database guard three
// times (read, write, count) and never while the model runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::search {

struct AiEmbedArgs {
  std::vector<std::string> texts;
  static constexpr std::string_view record_name = "AiEmbedArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("texts", &AiEmbedArgs::texts)};
  }
};

struct EmbedBackfillArgs {
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view record_name = "EmbedBackfillArgs";
  static constexpr auto fields() {
    return std::tuple{json::optional("limit", &EmbedBackfillArgs::limit)};
  }
};

struct BackfillReport {
  std::uint64_t embedded = 0;
  std::uint64_t remaining = 0;
  static constexpr std::string_view record_name = "BackfillReport";
  static constexpr auto fields() {
    using R = BackfillReport;
    return std::tuple{json::required("embedded", &R::embedded),
                      json::required("remaining", &R::remaining)};
  }
};

// {"embeddings": [[384 floats], ...]}, each float as the shortest decimal of its 32-bit value.
nlohmann::ordered_json ai_embed(const AiEmbedArgs& args);
BackfillReport embeddings_backfill(const EmbedBackfillArgs& args);

}  // namespace orvu::search
