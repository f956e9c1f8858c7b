/*
 * Finds the configured model's context window by asking the server in a fixed order and keeping
 * the first answer that carries a number. probe sends one request and yields a body only for a 2xx
 * answer, so any failure simply moves on to the next source. The model list goes to the base
 * address with the key; the other two go to the root from server_root, without the key, and only
 * when the base address ends in /v1.
 */
#include "ownmodel/window.hpp"

#include "core/app_data.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "ownmodel/config.hpp"
#include "ownmodel/http_client.hpp"
#include "ownmodel/internal/answers.hpp"
#include "ownmodel/requests.hpp"

namespace orvu::ownmodel {

namespace url = core::url;

namespace {

// The body of a 2xx answer read to its end; none for anything else.
std::optional<std::string> probe(const Client& client, const std::string& address,
                                 const std::optional<std::string>& key) {
  HttpRequest request;
  request.url = address;
  if (key) bearer_auth(request, *key);
  auto outcome = fetch(client, request, /*read_body=*/true);
  auto* answer = std::get_if<Answer>(&outcome);
  if (answer == nullptr || !is_success(answer->status)) return std::nullopt;
  return answer->body;
}

// "scheme://host[:port]" of a ".../v1" address; none for any other.
std::optional<std::string> server_root(std::string_view base_url) {
  auto u = url::parse(core::trim_unicode_space(base_url));
  if (!u) return std::nullopt;
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != "/v1") return std::nullopt;
  return url::origin(*u);
}

std::string completed(std::string_view name) {
  // For example, "llama3" becomes "llama3:latest" and so matches a configured "llama3:latest",
  // while "llama3:8b" already has a tag and stays as it is.
  if (name.find(':') != std::string_view::npos) return std::string(name);
  return std::string(name) + ":latest";
}

}  // namespace

bool model_names_match(std::string_view running, std::string_view configured) {
  return completed(running) == completed(configured);
}

std::optional<std::uint32_t> own_model_window() {
  auto config = load_own_model_config(core::app_data_dir());
  if (!config) return std::nullopt;
  const auto key = read_own_model_key(config->base_url);
  // This runs before any request, so a key that may not travel throws here and is never sent.
  check_key_transport(config->base_url, key.has_value());
  Client client = own_model_http_client(config->base_url, probe_read_timeout());

  if (auto body = probe(client, config->base_url + "/models", key)) {
    if (auto list = read_model_list(*body)) {
      for (const auto& e : *list) {
        if (e.id != config->model) continue;
        if (e.max_model_len) return e.max_model_len;
        break;  // only the first entry of that name counts
      }
    }
  }

  auto root = server_root(config->base_url);
  if (!root) return std::nullopt;

  // The server root is asked without the key: it is not the address the key was given for.
  if (auto body = probe(client, *root + "/api/ps", std::nullopt)) {
    if (auto running = read_running_models(*body)) {
      for (const auto& e : *running) {
        // An entry counts when either its name or its model field matches. The first such entry
        // decides, even when it carries no length or a zero.
        if (!model_names_match(e.name, config->model) && !model_names_match(e.model, config->model))
          continue;
        if (e.context_length && *e.context_length != 0) return e.context_length;
        break;
      }
    }
  }

  if (auto body = probe(client, *root + "/props", std::nullopt)) {
    if (auto n_ctx = read_props_context(*body)) {
      if (*n_ctx && **n_ctx != 0) return *n_ctx;
    }
  }
  return std::nullopt;
}

}  // namespace orvu::ownmodel
