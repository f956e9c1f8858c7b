// Seeded random edits and syncs in random order on three computers sharing one repository (the
// forms are SoakForm's: one person's computers editing nodes and files, the same editing every
// kind and restoring from their trash, or three people of one team space doing so). At each
// check (every `check_every` rounds, and after the last) all computers sync twice and must then
// hold the same records and files, and the newest text written to each record must be live, a
// conflict copy, a version or in the trash somewhere. Shared by the tests and the soak bench; one
// thread.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_computer.hpp"
#include "hosts/token_store.hpp"
#include "support/git_server.hpp"

namespace orvu::gitsync::test {

// What the team form edits besides nodes: each kind's table, the column its texts go in, and
// whether it is deleted (and restored) too. Tables without a trash are only edited: a deletion
// made here by hand keeps no copy, as the page's own commands would.
struct SoakKind {
  const char* table;
  const char* prefix;
  const char* column;
  bool deleted;
  const char* upsert;  // ?1 id, ?2 space, ?3 text, ?4 person
};

inline constexpr SoakKind SOAK_KINDS[] = {
    {"kb_nodes", "n", "content", true,
     "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) VALUES "
     "(?1, ?2, 'procedure', ?1, ?3, 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON "
     "CONFLICT(id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at "
     "WHERE ?4 IS NOT NULL"},
    {"investigations", "c", "outcome_notes", true,
     "INSERT INTO investigations (id, org_id, title, outcome_notes, created_by, updated_at) VALUES "
     "(?1, ?2, ?1, ?3, ?4, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(id) DO UPDATE SET "
     "outcome_notes = excluded.outcome_notes, updated_at = excluded.updated_at"},
    {"equipment_registry", "m", "display_name", false,
     "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, updated_at) VALUES "
     "(?1, ?2, ?1, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(id) DO UPDATE SET "
     "display_name = excluded.display_name, updated_at = excluded.updated_at WHERE ?4 IS NOT "
     "NULL"},
};

// The text as a record's whole value in the kind's column, live or kept: "text-1" is not kept
// by a copy of "text-12".
inline bool text_kept(Computer& c, const SoakKind& kind, const std::string& text) {
  const std::string col = kind.column;
  const nlohmann::json n = c.rows(
      "SELECT (SELECT count(*) FROM " + std::string(kind.table) + " WHERE " + col +
          " = ?1) + (SELECT count(*) FROM sync_conflicts WHERE table_name = ?2 AND (local_json "
          "->> '" +
          col + "' = ?1 OR remote_json ->> '" + col +
          "' = ?1)) + (SELECT count(*) FROM deleted_records WHERE table_name = ?2 AND row_json "
          "->> '" +
          col +
          "' = ?1) + (SELECT count(*) FROM versions WHERE table_name = ?2 AND CASE WHEN "
          "json_valid(content) THEN content ->> '" +
          col + "' END = ?1)",
      {text, kind.table});
  return n[0][0].get<int>() > 0;
}

inline bool text_kept(Computer& c, const std::string& text) {
  return text_kept(c, SOAK_KINDS[0], text);
}

struct SoakProblem {
  int round;  // the round after which the check found it
  std::string what;
};

struct SoakResult {
  int rounds = 0;
  int syncs = 0;
  std::vector<SoakProblem> problems;
};

// A fixed team space: the same id on every computer, as joining one gives.
inline constexpr const char* SOAK_TEAM = "5d0c8a8e-3f4b-4c1e-9a57-2b6f1e0c7d31";

// Nodes: one person's three computers edit nodes and files. Person: the same computers edit
// every kind and restore from their trash. Team: three people (person-1 owns the space) of one
// team space do what Person does.
enum class SoakForm { Nodes = 0, Person = 1, Team = 2 };

class ThreeComputerSoak {
 public:
  static constexpr int COMPUTERS = 3;

  explicit ThreeComputerSoak(unsigned seed, SoakForm form = SoakForm::Nodes)
      : rng_(seed),
        form_(form),
        server_("three-token"),
        remote_(server_.create_repo("space")),
        trust_("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string()) {
    hosts::store_repo_signin(remote_, "three-token");
    for (int i = 0; i < COMPUTERS; ++i) {
      Seat seat;
      if (form_ == SoakForm::Team)
        seat = {"person-" + std::to_string(i + 1), SOAK_TEAM, i == 0 ? "owner" : "member"};
      computers_.push_back(std::make_unique<Computer>(root_.path() / ("c" + std::to_string(i)),
                                                      remote_, std::nullopt, seat));
    }
    space_ = computers_[0]->seat().space();
    // A case names its maker, who must be a person of this computer.
    if (form_ == SoakForm::Person)
      for (auto& c : computers_)
        c->sql(
            "INSERT OR IGNORE INTO users (id, org_id, name, email) VALUES (?1, ?1, ?1, ?1 || "
            "'@example.test')",
            {c->seat().person});
  }

  // check_every 0: one check after the last round.
  SoakResult run(int rounds, int check_every = 0) {
    SoakResult result;
    for (int round = 1; round <= rounds; ++round) {
      if (form_ != SoakForm::Nodes)
        rich_step(result);
      else
        step(result);
      result.rounds = round;
      if (round == rounds || (check_every > 0 && round % check_every == 0)) check(round, result);
    }
    return result;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string key(const SoakKind& kind, const std::string& id) {
    return std::string(kind.table) + "/" + id;
  }

  void write(Computer& c, const SoakKind& kind, const std::string& id, const std::string& text,
             const std::string& who) {
    c.sql(kind.upsert, {id, space_, text, c.seat().person});
    // A later write that saw an earlier one may replace it, but nothing may drop the newest.
    newest_[key(kind, id)] = text;
    note(key(kind, id), who + " wrote " + text);
  }

  void remove(Computer& c, const SoakKind& kind, const std::string& id, const std::string& who) {
    const std::string sql_id = std::string(" FROM ") + kind.table + " WHERE id = ?1";
    if (tracing_)
      note(key(kind, id),
           who + " deleted " + c.rows(std::string("SELECT ") + kind.column + sql_id, {id}).dump());
    c.sql("DELETE" + sql_id, {id});
  }

  // The nodes-only form; its draws stay as they were so that old seeds repeat.
  void step(SoakResult& result) {
    const int which = pick(COMPUTERS);
    Computer& c = *computers_[which];
    const std::string who = "round " + std::to_string(counter_ + 1) + " c" + std::to_string(which);
    const std::string text = "text-" + std::to_string(++counter_);
    const std::string id = "n" + std::to_string(pick(8));
    switch (pick(4)) {
      case 0:
      case 1:
        write(c, SOAK_KINDS[0], id, text, who);
        break;
      case 2:
        remove(c, SOAK_KINDS[0], id, who);
        break;
      case 3:
        c.ok("ws_write", call_args({{"path", space_ + "/notes/" + id + ".md"}, {"content", text}}));
        break;
    }
    if (pick(3) != 0) {
      traced_sync(which, who);
      result.syncs += 1;
    }
  }

  void rich_step(SoakResult& result) {
    const int which = pick(COMPUTERS);
    Computer& c = *computers_[which];
    const std::string who = "round " + std::to_string(counter_ + 1) + " c" + std::to_string(which);
    const std::string text = "text-" + std::to_string(++counter_);
    const SoakKind& kind = SOAK_KINDS[pick(3)];
    const std::string id = kind.prefix + std::to_string(pick(6));
    const SoakKind& trashed = SOAK_KINDS[pick(2)];
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        write(c, kind, id, text, who);
        break;
      case 3:
        remove(c, trashed, trashed.prefix + std::to_string(pick(6)), who);
        break;
      case 4:
        restore(c, trashed, pick(6), who, result);
        break;
      case 5:
      case 6:
        c.ok("ws_write", call_args({{"path", space_ + "/notes/" + id + ".md"}, {"content", text}}));
        break;
      case 7:  // absent files answer an error, which is no concern here
        c.call("ws_delete", call_args({{"path", space_ + "/notes/" + id + ".md"}}));
        break;
    }
    if (pick(3) != 0) {
      traced_sync(which, who);
      result.syncs += 1;
    }
  }

  // Brings back one of the records this computer's trash holds and that is not live here.
  void restore(Computer& c, const SoakKind& kind, int choice, const std::string& who,
               SoakResult& result) {
    const nlohmann::json ids = c.rows(
        "SELECT DISTINCT record_id FROM deleted_records WHERE table_name = ?1 AND org_id = ?2 "
        "AND record_id NOT IN (SELECT id FROM " +
            std::string(kind.table) + ") ORDER BY record_id",
        {kind.table, space_});
    if (ids.empty()) return;
    const std::string id = ids[static_cast<std::size_t>(choice) % ids.size()][0];
    const nlohmann::json reply = c.call(
        "deleted_restore", call_args({{"org_id", space_}, {"table", kind.table}, {"id", id}}));
    note(key(kind, id), who + " restored " + reply.dump());
    if (!reply.contains("ok"))
      result.problems.push_back(
          {counter_, "restore of " + key(kind, id) + " failed: " + reply.dump()});
  }

  // ORVU_SOAK_TRACE=1: what happened to each record, printed with a lost edit.
  void note(const std::string& record, std::string line) {
    if (tracing_) history_[record].push_back(std::move(line));
  }

  void traced_sync(int which, const std::string& who) {
    const nlohmann::json report = computers_[which]->sync_now();
    if (!tracing_) return;
    std::string line = who + " synced";
    if (report.is_object()) {
      line += " merged=" + report.value("merged", nlohmann::json()).dump();
      if (report.contains("import") && report["import"].is_object())
        for (const char* field :
             {"inserted", "updated", "kept_local", "conflicts", "merged", "tombstones_applied",
              "skipped_deleted", "edits_kept_over_delete", "restores_applied"})
          if (report["import"].contains(field) && report["import"][field] != 0)
            line += std::string(" ") + field + "=" + report["import"][field].dump();
      if (report.contains("warnings")) line += " warnings=" + report["warnings"].dump();
    }
    for (auto& [record, lines] : history_) lines.push_back(line);
  }

  std::string trace_of(const SoakKind& kind, const std::string& id) {
    std::string out;
    for (const std::string& line : history_[key(kind, id)]) out += "\n    " + line;
    const std::string col = kind.column;
    for (int i = 0; i < COMPUTERS; ++i) {
      Computer& c = *computers_[i];
      out += "\n    c" + std::to_string(i) + " row " +
             c.rows("SELECT " + col + ", updated_at FROM " + kind.table + " WHERE id = ?1", {id})
                 .dump() +
             " trash " +
             c.rows("SELECT id, deleted_at, row_json ->> '" + col +
                        "', row_json ->> 'updated_at' FROM deleted_records WHERE table_name = ?2 "
                        "AND record_id = ?1",
                    {id, kind.table})
                 .dump() +
             " tombstone " +
             c.rows(
                  "SELECT deleted_at, carried FROM sync_tombstones WHERE table_name = ?2 AND "
                  "record_id = ?1",
                  {id, kind.table})
                 .dump() +
             " seen " +
             c.rows("SELECT ts FROM sync_seen WHERE table_name = ?2 AND record_id = ?1",
                    {id, kind.table})
                 .dump() +
             " conflicts " +
             c.rows("SELECT kept, local_json ->> '" + col + "', remote_json ->> '" + col +
                        "' FROM sync_conflicts WHERE table_name = ?2 AND record_id = ?1",
                    {id, kind.table})
                 .dump() +
             " versions " +
             c.rows("SELECT reason, content FROM versions WHERE table_name = ?2 AND record_id = ?1",
                    {id, kind.table})
                 .dump();
    }
    std::string log;
    orvu::test::run_git(server_.repo_path("space"),
                        {"log", "-p", "--format=%h %s", "--", "*" + id + ".json"}, &log);
    return out + "\n    repository:\n" + log;
  }

  // Workspace files by name and content (their times are each computer's own).
  nlohmann::json files_of(Computer& c) {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json list = c.ok("ws_list", call_args({{"path", space_ + "/notes"}}));
    for (const nlohmann::json& entry : list.value("entries", nlohmann::json::array()))
      out.push_back(
          {entry["name"], c.ok("ws_read", call_args({{"path", entry["path"]}}))["content"]});
    return out;
  }

  void compare(int round, SoakResult& result, const std::string& what,
               const std::function<nlohmann::json(Computer&)>& read) {
    const nlohmann::json first = read(*computers_[0]);
    for (int i = 1; i < COMPUTERS; ++i) {
      const nlohmann::json mine = read(*computers_[i]);
      if (mine != first)
        result.problems.push_back({round, what + " of computer " + std::to_string(i) + " " +
                                              mine.dump() + " differ from computer 0 " +
                                              first.dump()});
    }
  }

  void check(int round, SoakResult& result) {
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < COMPUTERS; ++i) {
        traced_sync(i, "check " + std::to_string(round) + " c" + std::to_string(i));
        result.syncs += 1;
      }
    for (const SoakKind& kind : SOAK_KINDS) {
      if (form_ == SoakForm::Nodes && &kind != &SOAK_KINDS[0]) continue;
      const std::string rows = &kind == &SOAK_KINDS[0]
                                   ? "SELECT id, title, content FROM kb_nodes WHERE org_id = ?1 "
                                     "ORDER BY id"
                                   : "SELECT id, " + std::string(kind.column) + " FROM " +
                                         kind.table + " WHERE org_id = ?1 ORDER BY id";
      compare(round, result, kind.table, [&](Computer& c) { return c.rows(rows, {space_}); });
    }
    compare(round, result, "files", [&](Computer& c) { return files_of(c); });
    for (const SoakKind& kind : SOAK_KINDS)
      for (const auto& [record, text] : newest_) {
        const std::string prefix = std::string(kind.table) + "/";
        if (record.rfind(prefix, 0) != 0) continue;
        bool somewhere = false;
        for (auto& c : computers_) somewhere = somewhere || text_kept(*c, kind, text);
        if (!somewhere)
          result.problems.push_back(
              {round, text + " of " + record + " was lost" +
                          (tracing_ ? trace_of(kind, record.substr(prefix.size())) : "")});
      }
  }

  std::mt19937 rng_;
  const SoakForm form_;
  orvu::test::GitServer server_;
  std::string remote_;
  orvu::test::ScopedEnv trust_;
  orvu::test::TempDir root_;
  std::vector<std::unique_ptr<Computer>> computers_;
  std::string space_;
  std::map<std::string, std::string> newest_;  // "table/id": the newest text written
  int counter_ = 0;
  const bool tracing_ = std::getenv("ORVU_SOAK_TRACE") != nullptr;
  std::map<std::string, std::vector<std::string>> history_;
};

}  // namespace orvu::gitsync::test
