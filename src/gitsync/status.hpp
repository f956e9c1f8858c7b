// What the page is told about each space's sync: the status (state, headline, waiting changes,
// things to decide, last good sync, last error), sent as "sync-status" when it changes, and the
// phases of a running sync, sent as "sync-progress".
//
// The per-space memory behind it (last good sync, last error, retry wait, nudge, last status
// sent) is core::SpaceSyncState in the sync registry.
//
// Thread safety: any thread. The registry lock is held only for short reads and writes, never
// together with the database guard; space_sync_status takes the guard itself, so its caller must
// not hold it. Emitting never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

struct SyncStatus {
  std::string space_id;
  std::string state;
  std::string text;
  std::uint64_t pending = 0;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::uint64_t to_decide = 0;
  bool changed = false;
  bool auto_sync = false;
  bool operator==(const SyncStatus&) const = default;

  static constexpr std::string_view record_name = "SyncStatus";
  static constexpr auto fields() {
    using R = SyncStatus;
    return std::tuple{json::required("space_id", &R::space_id),
                      json::required("state", &R::state),
                      json::required("text", &R::text),
                      json::required("pending", &R::pending),
                      json::required("last_sync_at", &R::last_sync_at),
                      json::required("last_error", &R::last_error),
                      json::required("to_decide", &R::to_decide),
                      json::required("changed", &R::changed),
                      json::required("auto", &R::auto_sync)};
  }
};

SyncStatus status_off(std::string_view space_id, std::optional<std::string> last_sync,
                      bool auto_sync);
std::string status_headline(std::string_view state, std::uint64_t pending, std::uint64_t to_decide,
                            const std::optional<std::string>& last_error);

// Never fails: folder problems give "off", database problems zero counts.
SyncStatus space_sync_status(std::string_view space_id);

// Remembers the status as the space's last one and sends "sync-status" when it differs from the
// last one, when `changed` is set or while the space is syncing.
void emit_sync_status(shell::Shell* shell, const SyncStatus& status);
nlohmann::ordered_json sync_status_json(const SyncStatus& status);

// The "sync-progress" sender a sync job carries ({"current", "phase", "total"}).
syncfmt::ProgressFn sync_progress_emitter(shell::Shell* shell);

// A command brought the space up to date: last error and retry wait cleared, last good sync now,
// a nudge for the team pass; then the status goes out with `changed` set.
void refresh_space_status(shell::Shell* shell, std::string_view space_id);

// The team pass must look at the space soon (automatic sync switched on, a leave settled).
void set_auto_nudge(std::string_view space_id);
// A sync the user asked for: no retry wait holds it back, and it uses up a pending nudge.
void nudge_space_sync(std::string_view space_id);

// The number of groups of the space's documents that share a file: the duplicates belong to the
// search code, which installs its counter at start-up. Without one the count is 0.
using DuplicateGroupCounter =
    std::function<std::uint64_t(const db::DbGuard& db, const std::string& space_id)>;
void set_duplicate_group_counter(DuplicateGroupCounter counter);

}  // namespace orvu::gitsync
