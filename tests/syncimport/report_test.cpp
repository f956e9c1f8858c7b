// The import report's JSON forms and its closing rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "syncimport/report.hpp"

namespace orvu::syncimport {
namespace {

// Every counter and map is written even when zero or empty, in one fixed order; knowledge_by is
// absent when empty, and duration_ms and changed stay at their defaults because only close_report
// computes them.
TEST(ImportReport, EmptyReportWritesEveryKeyInOrder) {
  ImportReport r;
  // The bundle object keeps this member order: format, app_version, org_id, machine_id,
  // machine_name, exported_at.
  r.bundle = {3, "0.3.2", "org", "m1", "Bench", "2026-01-01T00:00:00.000Z"};
  r.started = std::chrono::steady_clock::now();
  // Filled in, yet matched_by_key stays {} and waiting_for_space stays 0 in the output, so neither
  // field feeds those members.
  r.matched_slot_ids["a"] = "b";
  r.waiting_on.insert("case:x");
  EXPECT_EQ(
      import_report_ordered(r).dump(),
      R"({"bundle":{"format":3,"app_version":"0.3.2","org_id":"org","machine_id":"m1",)"
      R"("machine_name":"Bench","exported_at":"2026-01-01T00:00:00.000Z"},"inserted":0,)"
      R"("updated":0,"unchanged":0,"kept_local":0,"skipped_deleted":0,"conflicts":0,)"
      R"("per_table":{},"tombstones_applied":0,"tombstones_stored":0,"edits_kept_over_delete":0,)"
      R"("documents_copied":0,"figures_copied":0,"attachments_copied":0,"files_present":0,)"
      R"("workspace_added":0,"workspace_updated":0,"workspace_unchanged":0,)"
      R"("workspace_kept_both":0,"workspace_removed":0,"orphans_dropped":{},)"
      R"("waiting_for_space":0,"left_out_of_space":0,"moved_here":0,"members_changed":0,)"
      R"("restores_applied":0,"matched_by_key":{},"merged":0,"references_relaxed":0,)"
      R"("dropped_columns":{},"warnings":[],"changed":false,"rows":[],"duration_ms":0})");
}

// A row without an author, findings and finding authors leaves out by, findings_added and
// findings_by, but an absent machine is still written as null.
TEST(ImportReport, OmissionRulesOfChangeRowsAndKnowledge) {
  ImportReport r;
  ChangeRow bare{"A", "Knowledge", "kb_nodes", "n1", "T", "knowledge", "", std::nullopt, {}, 0, {}};
  // findings_by is given as zed then ana and comes out sorted by name.
  ChangeRow full{"U",   "Cases", "investigations",        "c1", "Case", "case", "2 fields", "Lab",
                 "ana", 2,       {{"zed", 1}, {"ana", 1}}};
  r.rows = {bare, full};
  r.knowledge_by = {{"ana", 3}};
  // The four values map in order to inserted, updated, unchanged and kept_local.
  r.per_table["kb_nodes"] = {1, 2, 3, 4};
  r.dropped_columns["kb_nodes"] = {"zeta", "alpha"};
  auto j = import_report_ordered(r);
  EXPECT_EQ(j["rows"][0].dump(),
            R"({"kind":"A","group":"Knowledge","table":"kb_nodes","id":"n1","title":"T",)"
            R"("noun":"knowledge","detail":"","machine":null})");
  EXPECT_EQ(j["rows"][1].dump(),
            R"({"kind":"U","group":"Cases","table":"investigations","id":"c1","title":"Case",)"
            R"("noun":"case","detail":"2 fields","machine":"Lab","by":"ana","findings_added":2,)"
            R"("findings_by":{"ana":1,"zed":1}})");
  EXPECT_EQ(j["knowledge_by"].dump(), R"({"ana":3})");
  EXPECT_EQ(j["per_table"].dump(),
            R"({"kb_nodes":{"inserted":1,"updated":2,"unchanged":3,"kept_local":4}})");
  // Dropped column names keep their given order and are not sorted.
  EXPECT_EQ(j["dropped_columns"].dump(), R"({"kb_nodes":["zeta","alpha"]})");
  // knowledge_by stands just before duration_ms.
  auto last = j.end();
  // The ordered form is iterated from its end to check that a non-empty knowledge_by is placed
  // last but one.
  --last;
  EXPECT_EQ(last.key(), "duration_ms");
  --last;
  EXPECT_EQ(last.key(), "knowledge_by");
}

// The sync-log form sorts its keys by name; parsing the ordered form's text into a plain
// nlohmann::json sorts it the same way, so the two must compare equal.
TEST(ImportReport, SyncLogFormHasSortedKeysAndSameContent) {
  ImportReport r;
  r.inserted = 2;
  r.warnings = {"w"};
  nlohmann::json sorted = import_report_json(r);
  EXPECT_EQ(sorted.begin().key(), "attachments_copied");
  EXPECT_EQ(sorted, nlohmann::json::parse(import_report_ordered(r).dump()));
}

// Each counter is set to 3 alone, together with one warning; only the counters marked true make
// close_report mark the report changed, and warnings never do.
TEST(ImportReport, ChangedCountsOnlyRealChanges) {
  struct Case {
    const char* what;
    // A pointer to member, so one loop can set any counter.
    std::uint64_t ImportReport::*counter;
    bool changed;
  };
  const Case cases[] = {
      {"inserted", &ImportReport::inserted, true},
      {"updated", &ImportReport::updated, true},
      {"tombstones_applied", &ImportReport::tombstones_applied, true},
      {"documents_copied", &ImportReport::documents_copied, true},
      {"figures_copied", &ImportReport::figures_copied, true},
      {"attachments_copied", &ImportReport::attachments_copied, true},
      {"workspace_added", &ImportReport::workspace_added, true},
      {"workspace_updated", &ImportReport::workspace_updated, true},
      {"workspace_kept_both", &ImportReport::workspace_kept_both, true},
      {"workspace_removed", &ImportReport::workspace_removed, true},
      {"moved_here", &ImportReport::moved_here, true},
      {"members_changed", &ImportReport::members_changed, true},
      {"unchanged", &ImportReport::unchanged, false},
      {"kept_local", &ImportReport::kept_local, false},
      {"skipped_deleted", &ImportReport::skipped_deleted, false},
      {"conflicts", &ImportReport::conflicts, false},
      {"tombstones_stored", &ImportReport::tombstones_stored, false},
      {"edits_kept_over_delete", &ImportReport::edits_kept_over_delete, false},
      {"files_present", &ImportReport::files_present, false},
      {"workspace_unchanged", &ImportReport::workspace_unchanged, false},
      {"waiting_for_space", &ImportReport::waiting_for_space, false},
      {"left_out_of_space", &ImportReport::left_out_of_space, false},
      {"restores_applied", &ImportReport::restores_applied, false},
      {"merged", &ImportReport::merged, false},
      {"references_relaxed", &ImportReport::references_relaxed, false},
  };
  for (const Case& c : cases) {
    ImportReport r;
    r.*(c.counter) = 3;
    r.warnings.push_back("a warning never counts");
    close_report(r);
    EXPECT_EQ(r.changed, c.changed) << c.what;
    // With started unset, close_report leaves duration_ms at 0.
    EXPECT_EQ(r.duration_ms, 0u) << "no start instant";
  }
}

TEST(ImportReport, DurationRunsFromTheStartInstant) {
  ImportReport r;
  // Backdated by 1500 ms; the upper bound is loose, so a slow machine still passes.
  r.started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  close_report(r);
  EXPECT_GE(r.duration_ms, 1500u);
  EXPECT_LT(r.duration_ms, 60000u);
}

}  // namespace
}  // namespace orvu::syncimport
