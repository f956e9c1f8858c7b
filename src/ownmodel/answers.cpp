/*
 * Reads a model server's JSON answers for its model list, its running models and its properties
 * into plain values. Each reader parses the body once while reporting duplicate keys, and rejects
 * the body when a member it uses is duplicated. It then maps the body onto small record types
 * through json::read. Any parse or mapping failure becomes none rather than an exception. Only a
 * listed model's id is required, and an absent list reads as empty.
 */
#include "ownmodel/internal/answers.hpp"

#include <initializer_list>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/json_strict.hpp"

namespace orvu::ownmodel {

namespace {

// One JSON value, or none for a syntax error, trailing text, nesting past the reader's limit,
// or a member that is read here named twice (which one would count is a guess).
std::optional<nlohmann::json> parse_answer(std::string_view body,
                                           std::initializer_list<std::string_view> named) {
  // Only reported duplicates among the caller's named keys fail; a duplicated member that is not
  // read here, such as "object", is ignored.
  try {
    json::LenientParse parsed = json::parse_reporting_duplicates(body);
    for (const auto& dup : parsed.duplicates)
      for (auto n : named)
        if (dup.key == n) return std::nullopt;
    return std::move(parsed.value);
  } catch (...) {
    return std::nullopt;
  }
}

// Also catches what json::read throws, so a wrong type or a missing required member gives none, as
// a syntax error does.
template <class T>
std::optional<T> read_as(std::string_view body, std::initializer_list<std::string_view> named) {
  auto value = parse_answer(body, named);
  if (!value) return std::nullopt;
  try {
    return json::read<T>(*value);
  } catch (...) {
    return std::nullopt;
  }
}

struct ModelEntry {
  std::string id;
  std::optional<std::uint32_t> max_model_len;
  static constexpr std::string_view record_name = "Model";
  static constexpr auto fields() {
    using R = ModelEntry;
    return std::tuple{json::required("id", &R::id),
                      json::optional("max_model_len", &R::max_model_len)};
  }
};
struct ModelsAnswer {
  std::vector<ModelEntry> data;
  static constexpr std::string_view record_name = "Models";
  static constexpr auto fields() { return std::tuple{json::optional("data", &ModelsAnswer::data)}; }
};

struct RunningEntry {
  std::string name;
  std::string model;
  std::optional<std::uint32_t> context_length;
  static constexpr std::string_view record_name = "Running";
  static constexpr auto fields() {
    using R = RunningEntry;
    return std::tuple{json::optional("name", &R::name), json::optional("model", &R::model),
                      json::optional("context_length", &R::context_length)};
  }
};
struct PsAnswer {
  std::vector<RunningEntry> models;
  static constexpr std::string_view record_name = "Ps";
  static constexpr auto fields() { return std::tuple{json::optional("models", &PsAnswer::models)}; }
};

struct Settings {
  std::optional<std::uint32_t> n_ctx;
  static constexpr std::string_view record_name = "Settings";
  static constexpr auto fields() { return std::tuple{json::optional("n_ctx", &Settings::n_ctx)}; }
};
struct PropsAnswer {
  std::optional<Settings> default_generation_settings;
  static constexpr std::string_view record_name = "Props";
  static constexpr auto fields() {
    return std::tuple{
        json::optional("default_generation_settings", &PropsAnswer::default_generation_settings)};
  }
};

}  // namespace

// A "data" entry without "id" fails the whole list rather than being skipped; max_model_len passes
// through as given.
std::optional<std::vector<ListedModel>> read_model_list(std::string_view body) {
  auto answer = read_as<ModelsAnswer>(body, {"data", "id", "max_model_len"});
  if (!answer) return std::nullopt;
  std::vector<ListedModel> out;
  out.reserve(answer->data.size());
  for (auto& e : answer->data) out.push_back({std::move(e.id), e.max_model_len});
  return out;
}

std::optional<std::vector<RunningModel>> read_running_models(std::string_view body) {
  auto answer = read_as<PsAnswer>(body, {"models", "name", "model", "context_length"});
  if (!answer) return std::nullopt;
  std::vector<RunningModel> out;
  out.reserve(answer->models.size());
  for (auto& e : answer->models)
    out.push_back({std::move(e.name), std::move(e.model), e.context_length});
  return out;
}

// Returns two levels of none: the outer one means the body could not be read, the inner one that
// it has no default_generation_settings or no n_ctx. "{}" gives an inner none, and
// {"default_generation_settings":{"n_ctx":4096}} gives 4096.
std::optional<std::optional<std::uint32_t>> read_props_context(std::string_view body) {
  auto answer = read_as<PropsAnswer>(body, {"default_generation_settings", "n_ctx"});
  if (!answer) return std::nullopt;
  if (!answer->default_generation_settings) return std::optional<std::uint32_t>{};
  return answer->default_generation_settings->n_ctx;
}

}  // namespace orvu::ownmodel
