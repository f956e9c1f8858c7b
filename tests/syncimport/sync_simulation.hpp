// Several computers of one person kept in step through bundles, played in one process: each
// computer its own application data folder (database, machine identity, workspace), made current
// in turn. Seeded random edits (knowledge nodes, machines, cases and their links: insert, update,
// delete, restore; text and binary workspace files; the same record on two computers) alternate
// with bundle exchanges in random order (pairs, fan-outs, a computer's own bundle, an old bundle
// again); a final ring of exchanges brings every computer up to date, and then the synced tables
// must be equal row by row and no edit may be lost: each is the final value, a conflict copy, a
// version, a trash entry, or was replaced on the computer that made it.
//
// Shared by the small test in CI and the soak benchmark; uses no test framework.
//
// Thread safety: one simulation at a time per process (it owns the process's database holder,
// app data folder and signed-in person while it runs).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "syncfmt/bundle_export.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/bundle_import.hpp"
#include "versions/trash_restore.hpp"

namespace orvu::syncimport::simulation {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* SPACE = "org-1";

struct Result {
  std::vector<std::string> problems;  // empty: every computer agrees and nothing was lost
  std::vector<std::string> trace;     // what each step did, for reading a failing seed
  std::uint64_t rounds = 0, edits = 0, exchanges = 0, restores = 0, conflicts = 0;
  double seconds = 0;
};

class Simulation {
 public:
  Simulation(unsigned seed, unsigned computers) : rng_(seed) {
    char pattern[] = "/tmp/orvu-sim-XXXXXX";
    root_ = ::mkdtemp(pattern);
    if (const char* home = std::getenv("XDG_DATA_HOME")) old_home_ = home;
    for (unsigned i = 0; i < computers; ++i) {
      Machine m{root_ / fmt::format("c{}", i), fmt::format("Computer {}", i)};
      machines_.push_back(m);
      activate(i);
      core::write_machine_file(app_dir(i),
                               {fmt::format("machine-{}", i), m.name, "2026-01-01T00:00:00.000Z"});
      sql("INSERT OR IGNORE INTO users (id, org_id, name, email) VALUES (?1, ?1, 'Ana', "
          "'ana@example.com')",
          {SPACE});
    }
  }
  ~Simulation() {
    core::set_registry_context(std::nullopt);
    if (old_home_) ::setenv("XDG_DATA_HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Result run(unsigned rounds) {
    const auto start = std::chrono::steady_clock::now();
    Result result;
    trace_ = &result.trace;
    for (unsigned r = 0; r < rounds; ++r) {
      const unsigned from = pick(machines_.size());
      activate(from);
      edit_some(from, result);
      // Now and then the same record is edited on a second computer before they meet.
      const unsigned to = (from + 1 + pick(machines_.size() - 1)) % machines_.size();
      const unsigned how = pick(10);
      if (how == 0) {
        exchange(from, from, result);  // a computer's own bundle back
      } else if (how == 1 && !old_bundles_.empty()) {
        import_old(to, result);
      } else if (how == 2) {
        bool first = true;
        for (unsigned i = 0; i < machines_.size(); ++i)  // one bundle to every other computer
          if (i != from) {
            exchange(from, i, result, first);
            first = false;
          }
      } else {
        exchange(from, to, result);
      }
      edit_some(to, result);
      result.rounds += 1;
    }
    // The final ring: twice round, so that every edit reaches every computer.
    for (unsigned pass = 0; pass < 2; ++pass)
      for (unsigned i = 0; i < machines_.size(); ++i)
        exchange(i, (i + 1) % machines_.size(), result);
    check(result);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }

 private:
  struct Machine {
    fs::path home;
    std::string name;
  };
  struct Edit {
    std::string id, title;  // the title, machine name, hypothesis or link role the edit wrote
  };

  void note(std::string text) {
    if (!trace_) return;
    trace_->push_back(std::move(text));
    if (const char* watch = std::getenv("ORVU_SOAK_WATCH")) {
      // Where a workspace text stands now, on every computer.
      std::string where;
      for (unsigned i = 0; i < machines_.size(); ++i) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(workspace(i), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (!it->is_regular_file()) continue;
          std::ifstream in(it->path(), std::ios::binary);
          std::stringstream bytes;
          bytes << in.rdbuf();
          if (bytes.str().find(watch) != std::string::npos)
            where +=
                fmt::format(" c{}:{}", i, it->path().lexically_relative(workspace(i)).string());
        }
      }
      trace_->push_back("      watch:" + where);
    }
    const char* record = std::getenv("ORVU_SOAK_RECORD");
    const std::string& last = trace_->back();
    if (record &&
        (last.find("->") != std::string::npos || last.find(record) != std::string::npos)) {
      // The record's row, deletion, last-seen time and conflict copies on every computer.
      const int was = active_;
      std::string where;
      for (unsigned i = 0; i < machines_.size(); ++i) {
        activate(i);
        db::run_with_database([&](const db::DbGuard& db) {
          db::Statement st(
              db,
              "SELECT (SELECT title || '@' || updated_at FROM kb_nodes WHERE id = "
              "?1), (SELECT deleted_at FROM sync_tombstones WHERE record_id = ?1), "
              "ifnull((SELECT ts FROM sync_seen WHERE record_id = ?1), '-') || ' trash ' || "
              "ifnull((SELECT group_concat(json_extract(row_json, '$.title'), ',') FROM "
              "deleted_records WHERE record_id = ?1), '-'), (SELECT "
              "group_concat(kept || ':' || json_extract(local_json, '$.title') || "
              "'/' || json_extract(remote_json, '$.title'), ' ') FROM "
              "sync_conflicts WHERE record_id = ?1)");
          st.bind_all(std::string(record));
          if (st.step())
            where += fmt::format(
                "\n        c{}: row {} tomb {} seen {} conflicts {}", i,
                st.column_optional_text(0).value_or("-"), st.column_optional_text(1).value_or("-"),
                st.column_optional_text(2).value_or("-"), st.column_optional_text(3).value_or("-"));
        });
      }
      if (was >= 0) activate(static_cast<unsigned>(was));
      trace_->push_back(fmt::format("      record {}:{}", record, where));
    }
  }

  fs::path app_dir(unsigned i) const { return machines_[i].home / "com.orvu.app"; }
  fs::path workspace(unsigned i) const { return app_dir(i) / "workspace" / SPACE; }

  unsigned pick(std::size_t n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  void activate(unsigned i) {
    if (active_ == static_cast<int>(i)) return;
    ::setenv("XDG_DATA_HOME", machines_[i].home.c_str(), 1);
    db::setup_database();
    core::set_registry_context(std::string(SPACE));
    active_ = static_cast<int>(i);
  }

  // A time later than every time handed out before, on this computer's clock and SQLite's.
  std::string next_time() {
    std::int64_t now = core::now_ms();
    while (now <= last_ms_ + 1) {
      ::usleep(500);
      now = core::now_ms();
    }
    last_ms_ = now;
    return *core::format_time_ms(now);
  }

  std::vector<std::string> node_ids() {
    std::vector<std::string> out;
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, "SELECT id FROM kb_nodes WHERE id LIKE 'sim-%' ORDER BY id");
      while (st.step()) out.push_back(st.column_text(0));
    });
    return out;
  }
  std::optional<std::string> title_of(const std::string& id) {
    return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
      db::Statement st(db, "SELECT title FROM kb_nodes WHERE id = ?1");
      st.bind_all(id);
      if (!st.step()) return std::nullopt;
      return st.column_text(0);
    });
  }
  void sql(const std::string& text, const std::vector<std::string>& params) {
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, text);
      for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
      st.run();
    });
  }

  void edit_some(unsigned i, Result& result) {
    const unsigned n = 1 + pick(3);
    for (unsigned k = 0; k < n; ++k) edit_one(i, result);
  }

  std::vector<std::string> ids_of(const std::string& query) {
    std::vector<std::string> out;
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, query);
      while (st.step()) out.push_back(st.column_text(0));
    });
    return out;
  }
  std::optional<std::string> text_of(const std::string& query, const std::string& id) {
    return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
      db::Statement st(db, query);
      st.bind_all(id);
      if (!st.step() || st.column_is_null(0)) return std::nullopt;
      return st.column_text(0);
    });
  }
  // A deletion as the app makes it: the trigger writes the tombstone, dated now.
  void delete_row(const std::string& table, const std::string& id) {
    const std::string at = next_time();
    sql(fmt::format("DELETE FROM {} WHERE id = ?1", table), {id});
    sql("UPDATE sync_tombstones SET deleted_at = ?3 WHERE table_name = ?1 AND record_id = ?2",
        {table, id, at});
  }
  void supersede(const std::optional<std::string>& before) {
    if (before) superseded_.insert(*before);
  }

  void edit_one(unsigned i, Result& result) {
    const std::vector<std::string> ids = node_ids();
    const unsigned op = ids.empty() ? 0 : pick(20);
    const std::string title = fmt::format("t{}-{}", i, ++counter_);
    result.edits += 1;
    if (op <= 2) {  // insert
      const std::string id = fmt::format("sim-{}-{}", i, counter_);
      sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, created_at, updated_at) "
          "VALUES (?1, ?2, 'fact', ?3, 'text', ?4, ?4)",
          {id, SPACE, title, next_time()});
      edits_.push_back({id, title});
      note(fmt::format("c{} insert {} {} at {}", i, id, title, last_ms_));
    } else if (op <= 5) {  // update
      const std::string& id = ids[pick(ids.size())];
      supersede(title_of(id));
      sql("UPDATE kb_nodes SET title = ?2, content = ?3, updated_at = ?4 WHERE id = ?1",
          {id, title, "text " + title, next_time()});
      edits_.push_back({id, title});
      note(fmt::format("c{} update {} {} at {}", i, id, title, last_ms_));
    } else if (op == 6) {  // delete
      const std::string& id = ids[pick(ids.size())];
      supersede(title_of(id));
      delete_row("kb_nodes", id);
      note(fmt::format("c{} delete {} at {}", i, id, last_ms_));
    } else if (op == 7) {  // restore something deleted here
      restore_one(result);
    } else if (op <= 12) {
      edit_machine(i, op, title);
    } else if (op <= 17) {
      edit_case(i, op, title);
    } else {  // a workspace file, written in a later millisecond than anything before it, as a
              // person would: its stamp is how an import tells that it changed
      next_time();
      const bool binary = op == 19;
      const std::string path =
          binary ? fmt::format("scans/{}.png", pick(3)) : fmt::format("notes/{}.md", pick(3));
      const std::string content = binary ? std::string("\x89PNG\xff ", 6) + title : title + "\n";
      const fs::path file = workspace(i) / path;
      fs::create_directories(file.parent_path());
      if (std::ifstream old{file, std::ios::binary}) {
        std::stringstream before;
        before << old.rdbuf();
        superseded_files_.insert(before.str());
      }
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      workspace_edits_.insert(content);
      note(fmt::format("c{} write {} {}", i, path, title));
      next_time();
    }
  }

  // Machines: no trash keeps their deletions.
  void edit_machine(unsigned i, unsigned op, const std::string& name) {
    const std::vector<std::string> ids =
        ids_of("SELECT id FROM equipment_registry WHERE id LIKE 'sim-%' ORDER BY id");
    const char* NAME = "SELECT display_name FROM equipment_registry WHERE id = ?1";
    if (op == 10 || ids.empty()) {
      const std::string id = fmt::format("sim-m{}-{}", i, counter_);
      // Now and then a machine another computer may register apart too: twins by key.
      std::string key = id;
      if (const std::string twin = fmt::format("twin-{}", pick(4));
          pick(3) == 0 &&
          ids_of(fmt::format("SELECT id FROM equipment_registry WHERE equipment_key = '{}'", twin))
              .empty())
        key = twin;
      sql("INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, created_at, "
          "updated_at) VALUES (?1, ?2, ?5, ?3, ?4, ?4)",
          {id, SPACE, name, next_time(), key});
      edits_.push_back({id, name});
      note(fmt::format("c{} machine insert {} {}", i, id, name));
      return;
    }
    const std::string& id = ids[pick(ids.size())];
    supersede(text_of(NAME, id));
    if (op == 11) {
      sql("UPDATE equipment_registry SET display_name = ?2, updated_at = ?3 WHERE id = ?1",
          {id, name, next_time()});
      edits_.push_back({id, name});
      note(fmt::format("c{} machine update {} {}", i, id, name));
    } else {
      delete_row("equipment_registry", id);
      note(fmt::format("c{} machine delete {}", i, id));
    }
  }

  // Cases (hypotheses edited on several computers) and their links (roles changed).
  void edit_case(unsigned i, unsigned op, const std::string& text) {
    const std::vector<std::string> ids =
        ids_of("SELECT id FROM investigations WHERE id LIKE 'sim-%' ORDER BY id");
    const char* HYPOTHESIS = "SELECT hypothesis FROM investigations WHERE id = ?1";
    if (op == 13 || ids.empty()) {
      const std::string id = fmt::format("sim-c{}-{}", i, counter_);
      sql("INSERT INTO investigations (id, org_id, title, hypothesis, confidence, created_by, "
          "created_at, updated_at) VALUES (?1, ?2, 'Case', ?3, 0.5, ?2, ?4, ?4)",
          {id, SPACE, "h" + text, next_time()});
      edits_.push_back({id, "h" + text});
      note(fmt::format("c{} case insert {} h{}", i, id, text));
      return;
    }
    const std::string& id = ids[pick(ids.size())];
    if (op <= 15) {
      supersede(text_of(HYPOTHESIS, id));
      sql("UPDATE investigations SET hypothesis = ?2, updated_at = ?3 WHERE id = ?1",
          {id, "h" + text, next_time()});
      edits_.push_back({id, "h" + text});
      note(fmt::format("c{} case update {} h{}", i, id, text));
    } else if (op == 16) {
      const std::vector<std::string> links =
          ids_of("SELECT entity_id FROM investigation_links WHERE investigation_id = '" + id +
                 "' ORDER BY entity_id");
      const std::string role = "r" + text;
      if (links.empty() || pick(2) == 0) {
        sql("INSERT INTO investigation_links (investigation_id, entity_type, entity_id, "
            "link_role) VALUES (?1, 'node', ?2, ?3)",
            {id, fmt::format("e{}", counter_), role});
      } else {
        const std::string& entity = links[pick(links.size())];
        supersede(text_of("SELECT link_role FROM investigation_links WHERE investigation_id = '" +
                              id + "' AND entity_id = ?1",
                          entity));
        sql("UPDATE investigation_links SET link_role = ?3 WHERE investigation_id = ?1 AND "
            "entity_id = ?2",
            {id, entity, role});
      }
      edits_.push_back({id, role});
      note(fmt::format("c{} link {} {}", i, id, role));
    } else {
      supersede(text_of(HYPOTHESIS, id));
      for (const std::string& role : ids_of("SELECT link_role FROM investigation_links WHERE "
                                            "investigation_id = '" +
                                            id + "'"))
        superseded_.insert(role);
      delete_row("investigations", id);
      note(fmt::format("c{} case delete {}", i, id));
    }
  }

  void restore_one(Result& result) {
    const std::string table = pick(2) == 0 ? "kb_nodes" : "investigations";
    const std::vector<std::string> gone =
        ids_of("SELECT record_id FROM sync_tombstones WHERE table_name = '" + table +
               "' AND record_id LIKE 'sim-%' ORDER BY record_id");
    if (gone.empty()) return;
    core::CallContext call;
    const std::string id = gone[pick(gone.size())];
    try {
      versions::deleted_restore({SPACE, table, id}, call);
      result.restores += 1;
      next_time();
      note(fmt::format("c{} restore {} at {}", active_, id, last_ms_));
    } catch (const std::exception&) {
      // Not in this computer's trash (deleted by an import): nothing to bring back here.
    }
  }

  void exchange(unsigned from, unsigned to, Result& result, bool fresh = true) {
    activate(from);
    if (fresh || !fs::exists(last_bundle_)) {
      std::error_code gone;
      if (!last_bundle_.empty()) fs::remove(last_bundle_, gone);
      last_bundle_ = root_ / fmt::format("bundle-{}.zip", ++bundles_);
      syncfmt::export_bundle(app_dir(from), SPACE, last_bundle_, {});
    }
    const fs::path bundle = last_bundle_;
    // Now and then a bundle is kept, to be imported again much later.
    if (pick(8) == 0) {
      const fs::path kept = root_ / fmt::format("old-{}.zip", bundles_);
      std::error_code ec;
      fs::copy_file(bundle, kept, fs::copy_options::overwrite_existing, ec);
      // A fan-out sends one bundle several times: it is kept once, or its removal would leave
      // a second entry naming a file that is gone.
      if (!ec && std::find(old_bundles_.begin(), old_bundles_.end(), kept) == old_bundles_.end())
        old_bundles_.push_back(kept);
      if (old_bundles_.size() > 4) {
        fs::remove(old_bundles_.front(), ec);
        old_bundles_.erase(old_bundles_.begin());
      }
    }
    import_into(from, to, bundle, result);
  }

  void import_old(unsigned to, Result& result) {
    import_into(-1, to, old_bundles_[pick(old_bundles_.size())], result);
  }

  void import_into(int from, unsigned to, const fs::path& bundle, Result& result) {
    activate(to);
    const ImportReport r = import_bundle(app_dir(to), {SPACE, bundle.string()}, {});
    note(
        fmt::format("{} -> c{}: +{} ~{} ={} kept {} conflicts {} deleted {} skipped {} "
                    "over-delete {} restores {} ws +{} ~{} both {}",
                    from < 0 ? std::string("old") : fmt::format("c{}", from), to, r.inserted,
                    r.updated, r.unchanged, r.kept_local, r.conflicts, r.tombstones_applied,
                    r.skipped_deleted, r.edits_kept_over_delete, r.restores_applied,
                    r.workspace_added, r.workspace_updated, r.workspace_kept_both));
    last_ms_ = std::max(last_ms_, core::now_ms());
    result.exchanges += 1;
  }

  // The rows of every synced table, without the columns that only this computer has.
  json synced_rows() {
    json out = json::object();
    db::run_with_database([&](const db::DbGuard& db) {
      for (const syncfmt::SyncTable& table : syncfmt::SYNC_TABLES) {
        std::string order;
        for (std::string_view k : table.key_columns)
          order += (order.empty() ? "" : ", ") + std::string(k);
        db::Statement st(db, fmt::format("SELECT * FROM {} ORDER BY {}", table.name, order));
        json rows = json::array();
        while (st.step()) {
          json row = syncfmt::row_to_json(st);
          for (std::string_view c : table.local_columns) row.erase(std::string(c));
          rows.push_back(std::move(row));
        }
        out[std::string(table.name)] = std::move(rows);
      }
    });
    return out;
  }

  // The edited texts of a row as JSON: its title, machine name, hypothesis or link role.
  static void texts_of(const json& v, std::set<std::string>& out) {
    if (!v.is_object()) return;
    for (const char* key : {"title", "display_name", "hypothesis", "link_role"})
      if (v.contains(key) && v[key].is_string()) out.insert(v[key].get<std::string>());
  }

  // Every text anywhere in this computer's conflict copies and versions.
  void collect_kept(std::set<std::string>& kept, std::set<std::string>& files) {
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, "SELECT local_json, remote_json FROM sync_conflicts");
      while (st.step())
        for (int c = 0; c < 2; ++c) {
          texts_of(json::parse(st.column_text(c), nullptr, false), kept);
        }
      // The trash holds what a deletion took, for the user to bring back.
      db::Statement trash(db, "SELECT row_json FROM deleted_records");
      while (trash.step()) {
        texts_of(json::parse(trash.column_text(0), nullptr, false), kept);
      }
      db::Statement versions(db, "SELECT kind, content FROM versions");
      while (versions.step()) {
        if (versions.column_text(0) == "file") {
          files.insert(versions.column_text(1));
          continue;
        }
        texts_of(json::parse(versions.column_text(1), nullptr, false), kept);
      }
    });
  }

  void check(Result& result) {
    std::vector<json> rows;
    std::set<std::string> present, kept, files;
    for (unsigned i = 0; i < machines_.size(); ++i) {
      activate(i);
      rows.push_back(synced_rows());
      for (const char* query :
           {"SELECT title FROM kb_nodes", "SELECT display_name FROM equipment_registry",
            "SELECT hypothesis FROM investigations WHERE hypothesis IS NOT NULL",
            "SELECT link_role FROM investigation_links"})
        for (const std::string& t : ids_of(query)) present.insert(t);
      collect_kept(kept, files);
      db::run_with_database([&](const db::DbGuard& db) {
        db::Statement st(db, "SELECT count(*) FROM sync_conflicts");
        if (st.step()) result.conflicts += static_cast<std::uint64_t>(st.column_int(0));
      });
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(workspace(i), ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files.insert(bytes.str());
      }
    }
    for (unsigned i = 1; i < rows.size(); ++i) {
      for (auto it = rows[0].begin(); it != rows[0].end(); ++it) {
        const json& mine = it.value();
        const json& theirs = rows[i][it.key()];
        if (theirs == mine) continue;
        std::set<std::string> a, b;
        for (const json& r : mine) a.insert(r.dump());
        for (const json& r : theirs) b.insert(r.dump());
        std::string only;
        for (const std::string& r : a)
          if (!b.count(r)) only += fmt::format("\n    only on {}: {}", machines_[0].name, r);
        for (const std::string& r : b)
          if (!a.count(r)) only += fmt::format("\n    only on {}: {}", machines_[i].name, r);
        result.problems.push_back(fmt::format("{} differs between {} and {}: {} vs {} rows{}",
                                              it.key(), machines_[0].name, machines_[i].name,
                                              mine.size(), theirs.size(), only));
      }
    }
    for (const Edit& e : edits_) {
      if (present.count(e.title) || kept.count(e.title) || superseded_.count(e.title)) continue;
      result.problems.push_back(fmt::format("edit {} of {} was lost", e.title, e.id));
    }
    for (const std::string& content : workspace_edits_)
      if (!files.count(content) && !superseded_files_.count(content))
        result.problems.push_back(fmt::format("workspace edit {:?} was lost", content));
  }

  std::vector<std::string>* trace_ = nullptr;
  std::mt19937 rng_;
  fs::path root_;
  std::optional<std::string> old_home_;
  std::vector<Machine> machines_;
  int active_ = -1;
  std::int64_t last_ms_ = 0;
  unsigned counter_ = 0, bundles_ = 0;
  fs::path last_bundle_;
  std::vector<fs::path> old_bundles_;
  std::vector<Edit> edits_;
  std::set<std::string> superseded_;
  std::set<std::string> workspace_edits_, superseded_files_;
};

}  // namespace orvu::syncimport::simulation
