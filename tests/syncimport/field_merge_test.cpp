// The field merge of a record changed on both computers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "syncfmt/synced_tables.hpp"
#include "syncimport/field_merge.hpp"

namespace orvu::syncimport {
namespace {

using nlohmann::json;

// Looks up the synced table spec that merge_changed_record needs and returns it by reference.
const syncfmt::SyncTable& table(std::string_view name) {
  const syncfmt::SyncTable* t = syncfmt::synced_table_spec(name);
  EXPECT_NE(t, nullptr);
  return *t;
}

// Each case is a three-way merge of kb_documents rows: base, local, remote, and whether theirs
// wins a column changed on both sides. fields lists only the columns changed on both sides to
// different values, in byte order. A column changed on one side takes that side's value without
// being listed. 1 against 1.0 counts as a difference. Columns present on one side only are carried
// into the result. updated_at, created_at, file_path and uploaded_by keep the local value even
// when theirs wins, while changed_by follows the winner.
TEST(FieldMerge, ColumnRules) {
  struct Case {
    const char* what;
    const char *base, *local, *remote;
    bool theirs_wins;
    const char* merged;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"different columns both kept",
       R"({"title":"t","status":"s"})",
       R"({"title":"T2","status":"s"})",
       R"({"title":"t","status":"S2"})",
       false,
       R"({"status":"S2","title":"T2"})",
       {}},
      {"same column, theirs",
       R"({"title":"t"})",
       R"({"title":"L"})",
       R"({"title":"R"})",
       true,
       R"({"title":"R"})",
       {"title"}},
      {"same column, yours",
       R"({"title":"t"})",
       R"({"title":"L"})",
       R"({"title":"R"})",
       false,
       R"({"title":"L"})",
       {"title"}},
      {"same edit on both",
       R"({"title":"t"})",
       R"({"title":"X"})",
       R"({"title":"X"})",
       true,
       R"({"title":"X"})",
       {}},
      {"fields in byte order",
       R"({"status":1,"outcome":1})",
       R"({"status":2,"outcome":2})",
       R"({"status":3,"outcome":3})",
       true,
       R"({"outcome":3,"status":3})",
       {"outcome", "status"}},
      {"1 against 1.0 differ",
       R"({"n":0})",
       R"({"n":1})",
       R"({"n":1.0})",
       false,
       R"({"n":1})",
       {"n"}},
      {"remote-only column added",
       R"({})",
       R"({"a":1})",
       R"({"a":1,"b":2})",
       false,
       R"({"a":1,"b":2})",
       {}},
      {"local-only column kept",
       R"({"a":0})",
       R"({"a":0,"c":5})",
       R"({"a":1})",
       false,
       R"({"a":1,"c":5})",
       {}},
      {"timestamp, created_at and user columns stay local",
       R"({"updated_at":"0","created_at":"0","file_path":"0","uploaded_by":"0"})",
       R"({"updated_at":"L","created_at":"L","file_path":"L","uploaded_by":"L"})",
       R"({"updated_at":"R","created_at":"R","file_path":"R","uploaded_by":"R"})",
       true,
       R"({"created_at":"L","file_path":"L","updated_at":"L","uploaded_by":"L"})",
       {}},
      {"changed_by follows theirs",
       R"({"changed_by":"b"})",
       R"({"changed_by":"l"})",
       R"({"changed_by":"r"})",
       true,
       R"({"changed_by":"r"})",
       {}},
      {"changed_by stays when yours",
       R"({"changed_by":"b"})",
       R"({"changed_by":"l"})",
       R"({"changed_by":"r"})",
       false,
       R"({"changed_by":"l"})",
       {}},
  };
  // Comparing dumps makes the number kind count too, since 1 and 1.0 dump differently.
  for (const Case& c : cases) {
    auto r = merge_changed_record(table("kb_documents"), json::parse(c.base), json::parse(c.local),
                                  json::parse(c.remote), c.theirs_wins);
    EXPECT_EQ(r.merged_row.dump(), json::parse(c.merged).dump()) << c.what;
    EXPECT_EQ(r.fields, c.fields) << c.what;
  }
}

// With an empty base, every column where local and remote differ counts as changed on both sides.
// Only title is listed: status is equal, created_by and updated_at stay local, and evidence is
// merged rather than chosen. theirs_wins is true, so title becomes "R" while created_by stays
// "me".
TEST(FieldMerge, CaseWithEmptyBaseListsEveryDifference) {
  const json local =
      json::parse(R"({"id":"c","title":"L","status":"open","created_by":"me","updated_at":"1",)"
                  R"("evidence":"[{\"at\":\"1\",\"t\":\"a\"}]"})");
  const json remote =
      json::parse(R"({"id":"c","title":"R","status":"open","created_by":"you","updated_at":"2",)"
                  R"("evidence":"[{\"at\":\"2\",\"t\":\"b\"}]"})");
  auto r = merge_changed_record(table("investigations"), json::object(), local, remote, true);
  EXPECT_EQ(r.fields, (std::vector<std::string>{"title"}));
  EXPECT_EQ(r.merged_row["title"], "R");
  EXPECT_EQ(r.merged_row["created_by"], "me");
  // The findings of both sides survive, merged item by item and written compactly.
  EXPECT_EQ(r.merged_row["evidence"], R"([{"at":"1","t":"a"},{"at":"2","t":"b"}])");
}

}  // namespace
}  // namespace orvu::syncimport
