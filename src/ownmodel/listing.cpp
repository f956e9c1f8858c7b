/*
 * Asks a server at the typed address for its model list and reduces the outcome to one of three
 * JSON shapes. The address is normalised and the key's transport checked before anything is sent,
 * so those refusals surface as thrown AppErrors. Everything after the request becomes a result
 * object instead.
 */
#include "ownmodel/listing.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "ownmodel/http_client.hpp"
#include "ownmodel/internal/answers.hpp"
#include "ownmodel/requests.hpp"
#include "ownmodel/texts.hpp"

namespace orvu::ownmodel {

nlohmann::ordered_json own_model_list_models(const ListModelsArgs& args) {
  const std::string base = normalize_base_url(args.base_url);
  std::string key;
  // A key that trims to nothing counts as no key: no Authorization header is sent, and http to
  // another host is not refused.
  if (args.key) key = std::string(core::trim_unicode_space(*args.key));
  check_key_transport(base, !key.empty());
  const std::string host = server_display_name(base);
  Client client = own_model_http_client(base, probe_read_timeout());

  HttpRequest request;
  request.url = base + "/models";
  if (!key.empty()) bearer_auth(request, key);
  auto outcome = fetch(client, request, /*read_body=*/true);

  nlohmann::ordered_json result;
  if (auto* error = std::get_if<RequestError>(&outcome)) {
    result["kind"] = LISTING_UNREACHABLE;
    result["host"] = host;
    result["message"] = classify_request_error(host, *error);
    return result;
  }
  const Answer& answer = std::get<Answer>(outcome);
  if (!is_success(answer.status)) {
    result["kind"] = LISTING_REFUSED;
    result["status"] = answer.status;
    result["host"] = host;
    return result;
  }
  std::vector<ListedModel> entries;
  // A 2xx answer whose body is absent, over the cap or unreadable still reads as found, with an
  // empty model list.
  if (answer.body) {
    if (auto list = read_model_list(*answer.body)) entries = std::move(*list);
  }
  auto models = nlohmann::ordered_json::array();
  auto windows = nlohmann::ordered_json::object();
  for (const auto& e : entries) {
    models.push_back(e.id);
    if (e.max_model_len) windows[e.id] = *e.max_model_len;
  }
  result["kind"] = LISTING_FOUND;
  result["models"] = std::move(models);
  result["windows"] = std::move(windows);
  return result;
}

}  // namespace orvu::ownmodel
