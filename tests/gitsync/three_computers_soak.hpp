// Seeded random edits of nodes and workspace files, deletions among them, and syncs in random
// order on three computers of one person sharing one repository. At each check (every
// `check_every` rounds, and after the last) all computers sync twice and must then hold the same
// nodes and files, and the newest text written to each node must be live, a conflict copy, a
// version or in the trash somewhere. Shared by the test and the soak bench; one thread.
#pragma once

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

inline bool text_kept(Computer& c, const std::string& text) {
  const nlohmann::json n = c.rows(
      "SELECT (SELECT count(*) FROM kb_nodes WHERE content = ?1) + (SELECT count(*) FROM "
      "sync_conflicts WHERE instr(local_json, ?1) > 0 OR instr(remote_json, ?1) > 0) + (SELECT "
      "count(*) FROM deleted_records WHERE instr(row_json, ?1) > 0) + (SELECT count(*) FROM "
      "versions WHERE instr(content, ?1) > 0)",
      {text});
  return n[0][0].get<int>() > 0;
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

class ThreeComputerSoak {
 public:
  static constexpr int COMPUTERS = 3;

  explicit ThreeComputerSoak(unsigned seed)
      : rng_(seed),
        server_("three-token"),
        remote_(server_.create_repo("space")),
        trust_("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string()) {
    hosts::store_repo_signin(remote_, "three-token");
    for (int i = 0; i < COMPUTERS; ++i)
      computers_.push_back(
          std::make_unique<Computer>(root_.path() / ("c" + std::to_string(i)), remote_));
  }

  // check_every 0: one check after the last round.
  SoakResult run(int rounds, int check_every = 0) {
    SoakResult result;
    for (int round = 1; round <= rounds; ++round) {
      step(result);
      result.rounds = round;
      if (round == rounds || (check_every > 0 && round % check_every == 0)) check(round, result);
    }
    return result;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void step(SoakResult& result) {
    Computer& c = *computers_[pick(COMPUTERS)];
    const std::string text = "text-" + std::to_string(++counter_);
    const std::string id = "n" + std::to_string(pick(8));
    switch (pick(4)) {
      case 0:
      case 1:
        c.sql(
            "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) "
            "VALUES (?1, ?2, 'procedure', ?1, ?3, 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
            "ON CONFLICT(id) DO UPDATE SET "
            "content = excluded.content, updated_at = excluded.updated_at",
            {id, person_, text});
        // A later write that saw an earlier one may replace it, but nothing may drop the newest.
        newest_[id] = text;
        break;
      case 2:
        c.sql("DELETE FROM kb_nodes WHERE id = ?1", {id});
        break;
      case 3:
        c.ok("ws_write",
             call_args({{"path", person_ + "/notes/" + id + ".md"}, {"content", text}}));
        break;
    }
    if (pick(3) != 0) {
      c.sync_now();
      result.syncs += 1;
    }
  }

  // Workspace files by name and content (their times are each computer's own).
  nlohmann::json files_of(Computer& c) {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json list = c.ok("ws_list", call_args({{"path", person_ + "/notes"}}));
    for (const nlohmann::json& entry : list.value("entries", nlohmann::json::array()))
      out.push_back(
          {entry["name"], c.ok("ws_read", call_args({{"path", entry["path"]}}))["content"]});
    return out;
  }

  void check(int round, SoakResult& result) {
    for (int pass = 0; pass < 2; ++pass)
      for (auto& c : computers_) {
        c->sync_now();
        result.syncs += 1;
      }
    const std::string nodes =
        "SELECT id, title, content FROM kb_nodes WHERE org_id = ?1 ORDER BY id";
    const nlohmann::json first = computers_[0]->rows(nodes, {person_});
    const nlohmann::json first_files = files_of(*computers_[0]);
    for (int i = 1; i < COMPUTERS; ++i) {
      const nlohmann::json mine = computers_[i]->rows(nodes, {person_});
      if (mine != first)
        result.problems.push_back({round, "nodes of computer " + std::to_string(i) + " " +
                                              mine.dump() + " differ from computer 0 " +
                                              first.dump()});
      const nlohmann::json files = files_of(*computers_[i]);
      if (files != first_files)
        result.problems.push_back({round, "files of computer " + std::to_string(i) + " " +
                                              files.dump() + " differ from computer 0 " +
                                              first_files.dump()});
    }
    for (const auto& [id, text] : newest_) {
      bool somewhere = false;
      for (auto& c : computers_) somewhere = somewhere || text_kept(*c, text);
      if (!somewhere) result.problems.push_back({round, text + " of " + id + " was lost"});
    }
  }

  std::mt19937 rng_;
  orvu::test::GitServer server_;
  std::string remote_;
  orvu::test::ScopedEnv trust_;
  orvu::test::TempDir root_;
  std::vector<std::unique_ptr<Computer>> computers_;
  const std::string person_ = HEADLESS_PERSON;
  std::map<std::string, std::string> newest_;
  int counter_ = 0;
};

}  // namespace orvu::gitsync::test
