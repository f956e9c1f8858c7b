// Lenient readers of the model server's JSON answers: members not named are ignored, and an
// answer that is not of the expected shape reads as none, never as an error. Nesting deeper than
// 128 levels is unreadable too.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::ownmodel {

// An entry of GET {base}/models.
struct ListedModel {
  std::string id;
  std::optional<std::uint32_t> max_model_len;
};
std::optional<std::vector<ListedModel>> read_model_list(std::string_view body);

// An entry of GET {root}/api/ps.
struct RunningModel {
  std::string name;
  std::string model;
  std::optional<std::uint32_t> context_length;
};
std::optional<std::vector<RunningModel>> read_running_models(std::string_view body);

// default_generation_settings.n_ctx of GET {root}/props: the outer none when unreadable.
std::optional<std::optional<std::uint32_t>> read_props_context(std::string_view body);

}  // namespace orvu::ownmodel
