/*
 * Shares a personal-space machine, with its whole family, into a team space. machine_family climbs
 * parent_key links to the top machine, then lists every descendant breadth-first.
 * team_copy_refusal and reading_refusal give the first reason the move may not happen, and
 * share_counts fills the share temp tables through collect_share_set and counts them. The preview
 * runs these steps in a transaction it never commits. The share command takes the sync lock,
 * repeats the checks in an immediate transaction, moves the set, and writes one sync_moves row per
 * machine key before committing.
 */
#include "teams/share.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/status.hpp"
#include "syncimport/machine_moves.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

namespace texts = space_texts;

namespace {

// keys and names run in step, index for index; family holds the top machine's display name only
// when more than one machine is involved, and family_itself tells whether the chosen machine is
// that top one.
struct MachineFamily {
  std::vector<std::string> keys;  // top machine first
  std::vector<std::string> names;
  std::optional<std::string> family;
  bool family_itself = false;
};

// None: no such machine; an empty optional inside: a machine without parent.
std::optional<std::optional<std::string>> parent_machine_key(const db::DbGuard& db,
                                                             std::string_view space,
                                                             std::string_view key) {
  db::Statement st(db,
                   "SELECT parent_key FROM equipment_registry WHERE org_id = ?1 AND equipment_key "
                   "= ?2");
  st.bind_all(space, key);
  // No row gives the outer none; a row with a NULL parent_key gives a present but empty inner
  // optional, which machine_family treats as the top of the chain.
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0);
}

std::string machine_display_name(const db::DbGuard& db, std::string_view personal,
                                 std::string_view key) {
  try {
    // The personal space's own name wins, then the lowest org_id among team spaces the person is
    // active in; blank names are skipped, and a query error or no match falls back to the key
    // itself.
    auto name = db::query_text(
        db,
        "SELECT display_name FROM equipment_registry WHERE equipment_key = ?2 AND "
        "trim(display_name) <> '' AND (org_id = ?1 OR org_id IN (SELECT space_id FROM "
        "space_members WHERE user_id = ?1 AND status = 'active')) ORDER BY (org_id = ?1) DESC, "
        "org_id ASC LIMIT 1",
        personal, key);
    if (name && !core::trim_unicode_space(*name).empty()) return *name;
  } catch (const AppError&) {
  }
  return std::string(key);
}

MachineFamily machine_family(const db::DbGuard& db, std::string_view personal,
                             const std::string& key) {
  if (syncimport::space_kind(db, personal) != "personal")
    throw AppError::other(texts::SHARE_NOT_PERSONAL);
  // This first lookup only checks that the key exists in the personal space; the loop reads its
  // parent again.
  if (!parent_machine_key(db, personal, key)) throw AppError::other(texts::SHARE_NO_MACHINE);
  std::set<std::string> seen{key};
  std::string top = key;
  // Climbing stops at a missing row, a NULL or blank parent, or a key already seen. A cycle
  // therefore ends: with A's parent B and B's parent A, starting at A gives top B.
  for (;;) {
    const auto parent = parent_machine_key(db, personal, top);
    if (!parent || !*parent) break;
    const std::string trimmed(core::trim_unicode_space(**parent));
    if (trimmed.empty() || !seen.insert(trimmed).second) break;
    top = trimmed;
  }
  std::vector<std::string> keys{top};
  std::set<std::string> listed{top};
  // keys grows while it is walked, so this is a breadth-first listing of every descendant of top,
  // each level ordered by display name then key; listed keeps a child reached twice from being
  // added twice.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    db::Statement st(db,
                     "SELECT equipment_key FROM equipment_registry WHERE org_id = ?1 AND "
                     "parent_key = ?2 ORDER BY display_name, equipment_key");
    st.bind_all(personal, keys[i]);
    while (st.step()) {
      std::string child = st.column_text(0);
      if (listed.insert(child).second) keys.push_back(std::move(child));
    }
  }
  // The chosen key is appended when the listing from top did not reach it, so the family always
  // holds the machine asked for.
  if (!listed.count(key)) keys.push_back(key);
  MachineFamily family;
  // A lone machine gets no family name, and its display name is the only one looked up.
  if (keys.size() == 1) {
    family.keys = {key};
    family.names = {machine_display_name(db, personal, key)};
    return family;
  }
  for (const std::string& k : keys) family.names.push_back(machine_display_name(db, personal, k));
  family.family = machine_display_name(db, personal, top);
  family.family_itself = key == top;
  family.keys = std::move(keys);
  return family;
}

std::optional<std::string> team_copy_refusal(const db::DbGuard& db, std::string_view team,
                                             const MachineFamily& family) {
  // Keys are checked in family order and the first one the team already has decides the text;
  // index 0 is the top machine, so any other index means a machine below it is already there.
  if (syncimport::space_kind(db, team) != "team") return texts::SHARE_CHOOSE_TEAM;
  for (std::size_t i = 0; i < family.keys.size(); ++i) {
    if (!syncimport::machine_key_exists(db, team, family.keys[i])) continue;
    const std::string& ours = family.names[i];
    const auto theirs = db::query_text(
        db, "SELECT display_name FROM equipment_registry WHERE org_id = ?1 AND equipment_key = ?2",
        team, family.keys[i]);
    std::string rest;
    if (theirs) {
      const auto there = core::trim_unicode_space(*theirs);
      // The team's name is added only when it differs ignoring ASCII case and surrounding spaces:
      // ours "Press 4" and theirs "press 4 " give no suffix.
      if (!there.empty() &&
          core::ascii_lower(there) != core::ascii_lower(core::trim_unicode_space(ours)))
        rest = fmt::format(" (there: {})", *theirs);
    }
    if (!family.family) return fmt::format(texts::SHARE_TEAM_HAS_ONE, ours + rest);
    if (i != 0)
      return fmt::format(texts::SHARE_TEAM_HAS_MEMBER, ours + rest, family_phrase(*family.family));
    return fmt::format(texts::SHARE_TEAM_HAS_TOP, family_phrase(*family.family), rest);
  }
  return std::nullopt;
}

std::string keys_text(const MachineFamily& family) {
  // A JSON array such as ["a","b"], which the queries below expand with json_each.
  return nlohmann::json(family.keys).dump();
}

std::optional<std::string> reading_refusal(const db::DbGuard& db, std::string_view personal,
                                           const MachineFamily& family) {
  const std::string keys = keys_text(family);
  bool reading = db::query_bool(
      db,
      "SELECT EXISTS(SELECT 1 FROM kb_extraction_jobs j JOIN kb_documents d ON d.id = "
      "j.document_id WHERE j.status IN ('queued', 'processing') AND d.org_id = ?1 AND "
      "d.equipment_key IN (SELECT value FROM json_each(?2)))",
      personal, keys);
  // The sqlite_master test makes the consolidation_jobs query run only when that table exists and
  // no extraction job was found; a failure of the test counts as no table.
  bool consolidation_table = false;
  try {
    consolidation_table = db::query_bool(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
        "consolidation_jobs");
  } catch (const AppError&) {
  }
  if (!reading && consolidation_table)
    reading = db::query_bool(db,
                             "SELECT EXISTS(SELECT 1 FROM consolidation_jobs WHERE org_id = "
                             "?1 AND equipment_key IN (SELECT value FROM json_each(?2)) AND "
                             "status = 'running')",
                             personal, keys);
  // With no active job, the share is not refused here.
  if (!reading) return std::nullopt;
  if (!family.family) return texts::SHARE_READING_ONE;
  return fmt::format(texts::SHARE_READING_FAMILY, family_phrase(*family.family));
}

std::uint64_t count(const db::DbGuard& db, std::string_view sql) {
  // A query that yields no value counts as 0.
  return static_cast<std::uint64_t>(db::query_int(db, sql).value_or(0));
}

SharePreview share_counts(const db::DbGuard& db, std::string_view personal,
                          const MachineFamily& family) {
  std::vector<std::string> names;
  for (const std::string& key : family.keys) {
    // A missing row or a failed query leaves the aliases as an empty JSON array; each key and its
    // aliases give the names used to match documents.
    std::string aliases = "[]";
    try {
      aliases = db::query_text(db,
                               "SELECT aliases FROM equipment_registry WHERE org_id = ?1 "
                               "AND equipment_key = ?2",
                               personal, key)
                    .value_or("[]");
    } catch (const AppError&) {
    }
    for (std::string& name : syncimport::machine_match_keys(key, aliases))
      names.push_back(std::move(name));
  }
  // Fills the temp tables share_docs, share_nodes, share_cases and share_slots that the counts
  // below read.
  syncimport::collect_share_set(db, personal, family.keys, names, std::nullopt, "");
  SharePreview out;
  out.documents = count(db, "SELECT count(*) FROM temp.share_docs");
  out.nodes = count(db, "SELECT count(*) FROM temp.share_nodes");
  out.statements = count(db,
                         "SELECT count(*) FROM kb_nodes WHERE node_type = "
                         "'expert_statement' AND id IN (SELECT id FROM temp.share_nodes)");
  out.cases = count(db, "SELECT count(*) FROM temp.share_cases");
  out.subsystems = count(db, "SELECT count(*) FROM temp.share_slots");
  // Each IN test yields 0 or 1, so this counts the links with exactly one end in the share set.
  out.links_removed = count(db,
                            "SELECT count(*) FROM kb_links WHERE (source_node_id IN "
                            "(SELECT id FROM temp.share_nodes)) != (target_node_id IN (SELECT id "
                            "FROM temp.share_nodes))");
  // Nodes filed under a shared slot that do not move with it.
  out.left_unfiled = count(db,
                           "SELECT count(*) FROM kb_nodes WHERE spine_slot_id IN (SELECT "
                           "id FROM temp.share_slots) AND id NOT IN (SELECT id FROM "
                           "temp.share_nodes)");
  out.machines = family.names;
  out.family = family.family;
  out.family_itself = family.family_itself;
  return out;
}

std::string signed_in() {
  // The result is used both as the person's id and as the personal space id.
  auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  return *person;
}

}  // namespace

std::string family_phrase(std::string_view name) {
  const std::string lower = core::ascii_lower(core::trim_unicode_space(name));
  // The test is on the trimmed, lower-cased name, but the output uses the name as given: "Press
  // Family" gives "the Press Family", "Press" gives "the Press family".
  if (lower.ends_with("family")) return fmt::format("the {}", name);
  return fmt::format("the {} family", name);
}

SharePreview space_share_preview(const SharePreviewArgs& args) {
  const std::string personal = signed_in();
  if (args.to_space) db::space_guard(*args.to_space);
  return db::run_with_database([&](const db::DbGuard& db) {
    // Never committed: nothing the preview did remains.
    db::Transaction tx(db);
    const MachineFamily family = machine_family(db, personal, args.equipment_key);
    std::optional<std::string> refusal;
    // The team check runs first, so a clash in the team hides a reading refusal; without to_space,
    // only the reading refusal applies.
    if (args.to_space) refusal = team_copy_refusal(db, *args.to_space, family);
    if (!refusal) refusal = reading_refusal(db, personal, family);
    SharePreview out;
    // A refused preview still names the machines and the family so the caller can show what was
    // asked for; every count stays zero.
    if (refusal) {
      out.machines = family.names;
      out.family = family.family;
      out.family_itself = family.family_itself;
      out.refusal = refusal;
    } else {
      out = share_counts(db, personal, family);
    }
    syncimport::create_share_temp_tables(db);
    return out;
  });
}

SharePreview space_share_machine(const ShareMachineArgs& args, core::CallContext& call) {
  const std::string personal = signed_in();
  db::space_guard(args.to_space);
  const std::string machine_id = core::machine_identity(core::app_data_dir()).id;
  std::optional<core::SyncLockGuard> lock;
  try {
    // The lock is tried once, and any failure to get it becomes the sync-running refusal instead
    // of a wait.
    lock.emplace(core::sync_try_lock());
  } catch (const AppError&) {
    throw AppError::other(texts::SHARE_SYNC_RUNNING);
  }
  // One timestamp serves the move and every sync_moves row.
  const std::string now = core::now_iso();
  SharePreview result = db::run_with_database([&](const db::DbGuard& db) {
    // Every check, the move and the sync_moves rows sit in one immediate transaction, so a throw
    // before the commit leaves nothing moved.
    db::Transaction tx(db, db::Transaction::Kind::Immediate);
    if (syncimport::space_kind(db, args.to_space) != "team")
      throw AppError::other(texts::SHARE_CHOOSE_TEAM);
    const MachineFamily family = machine_family(db, personal, args.equipment_key);
    if (auto refusal = team_copy_refusal(db, args.to_space, family))
      throw AppError::other(*refusal);
    if (auto refusal = reading_refusal(db, personal, family)) throw AppError::other(*refusal);
    // Counts are taken before move_share_set, so the result describes the set chosen for the move.
    SharePreview counts = share_counts(db, personal, family);
    // Read before the move: a key the personal space held writes its sync_moves row with OR
    // REPLACE, while any other key uses OR IGNORE and keeps an existing conflicting row.
    std::vector<bool> present;
    for (const std::string& key : family.keys)
      present.push_back(db::query_bool(db,
                                       "SELECT EXISTS(SELECT 1 FROM equipment_registry "
                                       "WHERE org_id = ?1 AND equipment_key = ?2)",
                                       personal, key));
    syncimport::move_share_set(db, personal, args.to_space, machine_id, now, false);
    const auto [space_name, role] = syncimport::space_name_and_role(db, personal, args.to_space);
    for (std::size_t i = 0; i < family.keys.size(); ++i)
      db::Statement(db, fmt::format("{} INTO sync_moves (table_name, record_id, from_space, "
                                    "to_space, space_name, role, moved_at, machine_id) VALUES "
                                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                    present[i] ? "INSERT OR REPLACE" : "INSERT OR IGNORE"))
          .bind_all("machine", family.keys[i], personal, args.to_space, space_name, role, now,
                    machine_id)
          .run();
    syncimport::create_share_temp_tables(db);
    tx.commit();
    return counts;
  });
  // The status refresh runs with the sync lock no longer held.
  lock.reset();
  gitsync::refresh_space_status(call.shell, args.to_space);
  return result;
}

}  // namespace orvu::teams
