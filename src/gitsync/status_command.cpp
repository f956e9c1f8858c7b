/*
 * Builds the JSON answer for one space's sync card. It gathers the settings, whether a token
 * exists, this machine's identity, the machines recorded in the repository's machines folder, and
 * the newest logged sync. It also adds the repository folder's size and a shortened head commit
 * id. All of it is gathered in one database run after the space guard, and the helpers turn their
 * own failures into empty values rather than errors.
 */
#include "gitsync/status_command.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "db/holder.hpp"
#include "db/spaces.hpp"
#include "gitsync/config_command.hpp"
#include "gitsync/repo.hpp"
#include "hosts/git_config.hpp"
#include "syncfmt/history.hpp"

namespace orvu::gitsync {

namespace {

// Only sync-kind rows among these 20 are looked at. If the 20 newest rows are all of other kinds,
// "last" stays null.
constexpr std::uint32_t LOG_ROWS = 20;
// The head commit is shown as its first 10 characters.
constexpr std::size_t HEAD_CHARS = 10;

// A missing key or a non-string value gives an empty string.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing repository, a head with no commit, or any exception gives nullopt, which the answer
// shows as a null head.
std::optional<std::string> short_head(const std::filesystem::path& repo) {
  try {
    const Repository opened = open_existing_repo(repo);
    if (!opened) return std::nullopt;
    auto id = head_commit_id(opened.get());
    if (!id) return std::nullopt;
    return id->substr(0, HEAD_CHARS);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Parsing runs with exceptions off, so bad JSON is skipped. Valid JSON that is not an object still
// adds an entry with empty fields. An iteration error ends the listing quietly.
std::vector<RepoMachine> repo_machine_list(const std::filesystem::path& repo) {
  std::vector<RepoMachine> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repo / "machines", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
    if (value.is_discarded()) continue;
    RepoMachine machine;
    if (value.is_object()) {
      machine.id = text_member(value, "id");
      machine.name = text_member(value, "name");
      machine.app_version = text_member(value, "app_version");
      machine.last_export = text_member(value, "last_export");
    }
    out.push_back(std::move(machine));
  }
  // Compares last_export as strings in descending order, so timestamps written in a sortable text
  // form come out newest first and empty ones last. Equal keys keep directory order.
  std::stable_sort(out.begin(), out.end(), [](const RepoMachine& a, const RepoMachine& b) {
    return a.last_export > b.last_export;
  });
  return out;
}

// symlink_status means links are neither followed nor counted; subfolders are summed by recursion.
// An entry whose status or size cannot be read is skipped.
std::uint64_t folder_size(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_size(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

std::string git_sync_status(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const std::filesystem::path repo = folder.dir / hosts::REPO_DIR;
  return db::run_with_database([&](const db::DbGuard& db) {
    const auto config = hosts::read_git_config(folder.dir);
    const bool has_token = config_has_token(app_dir, config);
    const core::MachineIdentity machine = core::machine_identity(app_dir);
    nlohmann::ordered_json machines = nlohmann::ordered_json::array();
    // Without a config, the machines list stays empty and repo_bytes is 0.
    if (config)
      for (const RepoMachine& m : repo_machine_list(repo))
        machines.push_back({{"id", m.id},
                            {"name", m.name},
                            {"app_version", m.app_version},
                            {"last_export", m.last_export}});
    nlohmann::ordered_json last = nullptr;
    for (const syncfmt::SyncLogRow& row : syncfmt::query_sync_log(db, args.org_id, LOG_ROWS))
      if (row.kind == "sync") {
        last = json::write(row);
        break;
      }
    const auto head = short_head(repo);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["config"] = config ? hosts::git_config_json(*config) : nlohmann::ordered_json(nullptr);
    out["has_token"] = has_token;
    out["machine"] = syncfmt::machine_identity_to_json(machine);
    out["machines"] = std::move(machines);
    out["last"] = std::move(last);
    out["repo_bytes"] = config ? folder_size(repo) : 0;
    out["head"] = head ? nlohmann::ordered_json(*head) : nlohmann::ordered_json(nullptr);
    return json_text(out);
  });
}

}  // namespace orvu::gitsync
