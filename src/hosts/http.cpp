#include "hosts/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/url.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"

namespace orvu::hosts {

namespace {

constexpr int MAX_REDIRECTS = 10;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  HttpResponse* response;
  bool too_big = false;
};

// No exception may cross into libcurl: failures end the transfer instead.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->response->body.size() + n > MAX_ANSWER_BYTES) {
    sink->too_big = true;
    return 0;
  }
  try {
    sink->response->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      sink->response->headers.clear();  // a new answer (e.g. after 100 Continue)
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    sink->response->headers[text::ascii_lower(line.substr(0, colon))] = std::string(value);
  } catch (...) {
    return 0;
  }
  return n;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  for (auto [part, out, flags] :
       {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u}, std::tuple{CURLUPART_HOST, &o.host, 0u},
        std::tuple{CURLUPART_PORT, &o.port, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
    *out = text::ascii_lower(value);
    curl_free(value);
  }
  return o;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  global_init();
  if (auto bundle = host_settings().ca_bundle) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*bundle, ec))
      throw AppError::other(
          fmt::format(texts::HTTP_CLIENT, fmt::format(texts::HTTP_NO_CA_BUNDLE, bundle->string())));
    ca_bundle_ = bundle->string();
  }
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  HttpRequest current = request;
  for (int hop = 0;; ++hop) {
    CurlHandle curl(curl_easy_init());
    if (!curl) throw HttpFailure(texts::HTTP_CANNOT_START);
    CURL* c = curl.get();
    HttpResponse response;
    Sink sink{&response};
    char error_text[CURL_ERROR_SIZE] = {0};
    CurlList headers;
    for (const auto& [name, value] : current.headers) {
      const std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) throw HttpFailure(texts::HTTP_OUT_OF_MEMORY);
      headers.release();
      headers.reset(next);
    }
    curl_easy_setopt(c, CURLOPT_URL, current.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, HOST_USER_AGENT);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    if (ca_bundle_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle_->c_str());
    if (current.form) {
      curl_slist* next =
          curl_slist_append(headers.get(), "Content-Type: application/x-www-form-urlencoded");
      if (next == nullptr) throw HttpFailure(texts::HTTP_OUT_OF_MEMORY);
      headers.release();
      headers.reset(next);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(current.form->size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, current.form->c_str());
    }
    if (current.method != "GET" && current.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    else if (current.method == "POST" && !current.form) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_big) throw HttpFailure(fmt::format(texts::HTTP_TOO_LARGE, MAX_ANSWER_BYTES >> 20));
    if (rc != CURLE_OK)
      throw HttpFailure(error_text[0] != '\0' ? std::string(error_text)
                                              : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (options_.redirects == Redirects::None || !is_redirect(response.status) ||
        hop >= MAX_REDIRECTS)
      return response;
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return response;
    const std::string next(location);
    const auto from = origin_of(current.url);
    const auto to = origin_of(next);
    // NOTE: the token, refresh token or device code of this request would travel with it: only
    // the same origin over https may take it.
    if (!from || !to || !(*from == *to) || to->scheme != "https") return response;
    current.url = next;
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.form.reset();
    }
  }
}

HttpClient host_http_client() {
  return HttpClient(HttpClientOptions{});
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += core::url::form_encode(name) + "=" + core::url::form_encode(value);
  }
  return body;
}

AnswerJson read_answer_json(std::string_view body) {
  AnswerJson out;
  try {
    // Hosts' answers are read leniently: a repeated key keeps its first value.
    out.value = std::move(json::parse_reporting_duplicates(body).value);
  } catch (const AppError& e) {
    out.error = e.detail();
    // NOTE: the reader quotes what it read last, which in a token answer may be the token.
    if (auto pos = out.error.find("; last read:"); pos != std::string::npos) out.error.resize(pos);
  }
  return out;
}

nlohmann::json answer_json_or_null(std::string_view body) {
  auto read = read_answer_json(body);
  return read.value ? std::move(*read.value) : nlohmann::json();
}

}  // namespace orvu::hosts
