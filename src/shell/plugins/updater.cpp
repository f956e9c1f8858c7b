/*
 * Fetches a release manifest over HTTP(S) and turns it into an UpdateInfo when its version is
 * newer. It downloads the package with a minisign check, writes it over the install path, and
 * offers these steps to the page through updater_invoke. updater_invoke's check stores each update
 * it finds in a process-wide map under a fresh id. download, install and download_and_install look
 * that id up, and download stores the package bytes back under it, so install by id needs an
 * earlier download of the same id. One mutex guards the map and is never held across network
 * calls.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "shell/plugins/internal/args.hpp"
#include "shell/plugins/minisign.hpp"

namespace orvu::shell::plugins {

using nlohmann::json;

namespace {

constexpr std::string_view TARGET_UPDATER = "orvu_desktop_lib::updater";
// A manifest body is capped at 1 MiB; http_get reports a larger answer as too large.
constexpr size_t MAX_MANIFEST = 1 << 20;
// A package body is capped at 1 GiB and is held whole in memory.
constexpr size_t MAX_PACKAGE = size_t(1) << 30;

struct HttpReply {
  long status = 0;
  std::string body;
};

// https anywhere; plain http only to this machine, where tests run their servers. Judged on the
// address as the URL reader reads it, which is the address the transport then uses.
bool allowed_url(std::string_view url) {
  auto u = core::url::parse(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && u->username.empty() && u->password.empty() &&
         (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "[::1]");
}

// Every request passes allowed_url first, the package address taken from a manifest included.
// Connecting is capped at 10 s while the whole exchange gets the caller's timeout: with the
// default 30000 ms a check gets 10 s to connect and 30 s in all, and a download (timeout * 20)
// gets 600 s in all.
HttpReply http_get(const std::string& url, size_t limit, std::chrono::milliseconds timeout,
                   const char* accept) {
  if (!allowed_url(url))
    throw AppError::http(
        fmt::format("refusing to fetch {}: only https addresses are allowed", url));
  core::http::Policy policy;
  policy.protocols = "http,https";
  // What is downloaded is checked by its signature; a redirect may not downgrade to http.
  policy.redirects = core::http::Redirects::HttpsOnly;
  policy.max_redirects = 5;
  policy.connect_timeout = std::min(timeout, std::chrono::milliseconds(10000));
  policy.total_timeout = timeout;
  policy.max_body = limit;
  policy.user_agent = "orvu-updater/" ORVU_VERSION;
  auto outcome = core::http::exchange(policy, {"GET", url, {{"Accept", accept}}, std::nullopt});
  if (auto* failure = std::get_if<core::http::Failure>(&outcome)) {
    if (failure->kind == core::http::Failure::Kind::TooLarge)
      throw AppError::http(fmt::format("the answer of {} is too large", url));
    // A failure without texts gives an empty reason; otherwise its last text is shown.
    throw AppError::http(fmt::format("request to {} failed: {}", url,
                                     failure->texts.empty() ? "" : failure->texts.back()));
  }
  auto& response = std::get<core::http::Response>(outcome);
  return HttpReply{response.status, std::move(response.body)};
}

// A null value counts as absent, so an optional field written as null reads as empty text; a
// present value of another type is an error even when the field is optional.
std::string text_field(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw AppError::json(fmt::format("the release manifest lacks `{}`", key));
    return {};
  }
  if (!it->is_string())
    throw AppError::json(fmt::format("the release manifest's `{}` is not a text", key));
  return it->get<std::string>();
}

// Updates found by check(), by the id the page holds, and packages downloaded for them.
struct Pending {
  UpdateInfo info;
  std::optional<std::string> package;
};
std::mutex g_pending_mutex;
std::map<uint64_t, Pending> g_pending;
// Ids start at 1 and only grow, so the default rid 0 of RidArgs never names an entry.
uint64_t g_next_rid = 1;

struct RidArgs {
  uint64_t rid = 0;
  static constexpr std::string_view record_name = "UpdaterArgs";
  static constexpr auto fields() { return std::tuple{orvu::json::required("rid", &RidArgs::rid)}; }
};

// Returns a copy taken under the lock, so the caller can do network and file work on it without
// holding the mutex; an id not in the map is an error.
Pending pending(uint64_t rid) {
  std::lock_guard lock(g_pending_mutex);
  auto it = g_pending.find(rid);
  if (it == g_pending.end()) throw AppError::other(fmt::format("unknown update id {}", rid));
  return it->second;
}

}  // namespace

UpdaterOptions updater_options_from_description(const context::AppDescription& d) {
  UpdaterOptions o;
  o.endpoints = d.updater.endpoints;
  o.pubkey = d.updater.pubkey;
  o.current = d.version;
  return o;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (options_.install_path.empty()) {
    std::error_code ec;
    // On failure ec is set and the path stays empty, which install later reports as an unknown own
    // path.
    options_.install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
}

std::optional<UpdateInfo> Updater::check() const {
  if (options_.endpoints.empty()) throw AppError::other("no update endpoint is configured");
  std::string last_error;
  // Endpoints are tried in order; an AppError at one is logged and the next is tried, and only the
  // last failure's text reaches the final error. The first endpoint that gives a usable answer
  // decides, even when that answer is that there is no update.
  for (const auto& endpoint : options_.endpoints) {
    try {
      HttpReply r = http_get(endpoint, MAX_MANIFEST, options_.timeout, "application/json");
      // 204 means no update and ends the search without trying later endpoints.
      if (r.status == 204) return std::nullopt;
      if (r.status != 200)
        throw AppError::http(fmt::format("{} answered with status {}", endpoint, r.status));
      json manifest = orvu::json::parse_strict(r.body);
      if (!manifest.is_object()) throw AppError::json("the release manifest is not an object");
      UpdateInfo info;
      info.endpoint = endpoint;
      info.current_version = options_.current.text();
      info.version = text_field(manifest, "version", true);
      info.notes = text_field(manifest, "notes", false);
      info.pub_date = text_field(manifest, "pub_date", false);
      auto version = context::SemVer::parse(info.version);
      if (!version)
        throw AppError::json(
            fmt::format("the release manifest's version `{}` is not a version", info.version));
      // Only a strictly newer version is an update: with current 1.2.0, a manifest of 1.2.0 or
      // 1.1.9 returns nothing.
      if (!(options_.current < *version)) return std::nullopt;
      auto platforms = manifest.find("platforms");
      if (platforms == manifest.end() || !platforms->is_object())
        throw AppError::json("the release manifest lacks `platforms`");
      // The entry is looked up by options_.target, so a manifest without this platform is a
      // failure of this endpoint, not an absent update.
      auto entry = platforms->find(options_.target);
      if (entry == platforms->end() || !entry->is_object())
        throw AppError::json(
            fmt::format("the release manifest has no package for {}", options_.target));
      info.url = text_field(*entry, "url", true);
      info.signature = text_field(*entry, "signature", true);
      return info;
    } catch (const AppError& e) {
      last_error = e.display();
      log::warn(TARGET_UPDATER, "update check at {} failed: {}", endpoint, last_error);
    }
  }
  throw AppError::other(fmt::format("the update check failed: {}", last_error));
}

std::string Updater::download(const UpdateInfo& update) const {
  HttpReply r =
      http_get(update.url, MAX_PACKAGE, options_.timeout * 20, "application/octet-stream");
  if (r.status != 200)
    throw AppError::http(fmt::format("{} answered with status {}", update.url, r.status));
  try {
    // A malformed public key also lands in the catch and is reported as a refused package.
    verify_minisign(r.body, update.signature, parse_minisign_public_key(options_.pubkey));
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("the update package was refused: {}", e.detail()));
  }
  return std::move(r.body);
}

void Updater::install(const UpdateInfo& update, std::string_view package) const {
  try {
    // Verified again because the package may come from the pending map rather than straight from
    // download.
    verify_minisign(package, update.signature, parse_minisign_public_key(options_.pubkey));
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("the update package was refused: {}", e.detail()));
  }
  const auto& target = options_.install_path;
  if (target.empty()) throw AppError::other("the program's own path is unknown");
  // Replaced whole by a rename: a running program keeps its old image. Executable whatever
  // the file it replaces was.
  core::ReplacingFile file(target);
  file.write(package);
  file.set_mode(0755);
  file.commit();
  log::info(TARGET_UPDATER, "installed version {} at {}", update.version, target.string());
}

void Updater::download_and_install(const UpdateInfo& update) const {
  install(update, download(update));
}

json updater_invoke(std::string_view op, const json& args, const Updater& updater) {
  if (op == "check") {
    auto info = updater.check();
    // No update answers null and stores nothing.
    if (!info) return nullptr;
    uint64_t rid;
    {
      std::lock_guard lock(g_pending_mutex);
      rid = g_next_rid++;
      // Stored without a package; download fills it in under the same id.
      g_pending[rid] = Pending{*info, std::nullopt};
    }
    return {{"rid", rid},
            {"currentVersion", info->current_version},
            {"version", info->version},
            {"date", info->pub_date.empty() ? json(nullptr) : json(info->pub_date)},
            {"body", info->notes.empty() ? json(nullptr) : json(info->notes)},
            {"rawJson",
             {{"version", info->version},
              {"notes", info->notes},
              {"pub_date", info->pub_date},
              {"url", info->url}}}};
  }
  // Every other op needs a known rid, which is read and looked up before the op name is matched,
  // so an unknown op with a bad rid fails on the rid.
  uint64_t rid = read_args<RidArgs>(op, args).rid;
  Pending p = pending(rid);
  if (op == "download") {
    std::string package = updater.download(p.info);
    std::lock_guard lock(g_pending_mutex);
    // Stored under a fresh lock after the download, so a second download of the same id replaces
    // the bytes.
    g_pending[rid].package = std::move(package);
    return nullptr;
  }
  if (op == "install") {
    if (!p.package) throw AppError::other("the update has not been downloaded");
    updater.install(p.info, *p.package);
    return nullptr;
  }
  if (op == "download_and_install") {
    // Does not store the package, so a later install by this id still needs a download.
    updater.download_and_install(p.info);
    return nullptr;
  }
  throw AppError::other(fmt::format("unknown updater operation: {}", op));
}

}  // namespace orvu::shell::plugins
