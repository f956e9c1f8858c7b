// sync_news through the dispatcher: which rows of the stored sync reports are news, in which
// order, the caps, and the knowledge counts per person.
#include <gtest/gtest.h>

#include "core/sync_lock.hpp"
#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

// The registry context is set to the personal space, as if someone were signed in, and cleared
// again after each test.
class News : public ImportTest {
 protected:
  News() { core::set_registry_context(std::string(PERSONAL)); }
  ~News() override { core::set_registry_context(std::nullopt); }

  // A news row as stored in a report. Passing a null by leaves the by field out.
  static json row(const std::string& table, const std::string& id, const std::string& kind = "A",
                  const json& by = "ana") {
    json r = {{"kind", kind}, {"group", "knowledge"}, {"table", table}, {"id", id},
              {"title", id},  {"noun", "node"},       {"detail", ""},   {"machine", "Lab PC"}};
    if (!by.is_null()) r["by"] = by;
    return r;
  }
  // Stores one sync_log report with the given rows under report.import.rows, and with knowledge_by
  // when given. Ids are log-1, log-2 and so on, in order of calls.
  void sync_row(const std::string& created, const std::vector<json>& rows,
                const std::optional<json>& knowledge_by = std::nullopt,
                const json& space = PERSONAL, const std::string& kind = "sync") {
    json import = {{"rows", json(rows)}};
    if (knowledge_by) import["knowledge_by"] = *knowledge_by;
    sql("INSERT INTO sync_log (id, kind, report_json, created_at, space_id) VALUES (?1, ?2, ?3, "
        "?4, ?5)",
        {"log-" + std::to_string(++n_), kind, json{{"report", {{"import", import}}}}.dump(),
         created, space});
  }
  json news(const std::string& since) {
    return orvu::test::call_ok("sync_news", {{"args", {{"org_id", PERSONAL}, {"since", since}}}});
  }
  static std::vector<std::string> ids(const json& answer) {
    std::vector<std::string> out;
    for (const json& r : answer["rows"]) out.push_back(r["id"]);
    return out;
  }
  int n_ = 0;
};

// Expected: documents and cases, plus knowledge added, from the personal space or from no space.
// Updated nodes, links, chat messages, a document with no by, export reports, the team space and
// unreadable or rowless reports are all left out.
TEST_F(News, ChoosesDocumentsCasesAndAddedKnowledge) {
  sync_row(T11,
           {row("kb_documents", "d1", "U"), row("investigations", "k1", "C"),
            row("kb_nodes", "n-added"), row("kb_nodes", "n-updated", "U"), row("kb_links", "l1"),
            row("chat_messages", "m1"), row("kb_documents", "d-anon", "A", nullptr)});
  sync_row(T12, {row("kb_nodes", "n-counted")}, json{{"ana", 2}, {"ben", "many"}});
  sync_row(T12, {row("kb_documents", "d-export")}, std::nullopt, PERSONAL, "export");
  sync_row(T12, {row("kb_documents", "d-team")}, std::nullopt, TEAM);
  sync_row(T12, {row("kb_documents", "d-old")}, std::nullopt, nullptr);  // from before spaces
  sql("INSERT INTO sync_log (id, kind, report_json, created_at, space_id) VALUES ('bad', "
      "'sync', '{broken', ?1, ?2), ('norows', 'sync', '{\"report\":{\"import\":{}}}', ?1, ?2)",
      {T12, PERSONAL});

  const json answer = news(T10);
  // d-old comes first because its report is newer (T12) than the one holding d1, k1 and n-added
  // (T11).
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"d-old", "d1", "k1", "n-added"}));
  // A text count lists the person with what they had so far.
  EXPECT_EQ(answer["knowledge_by"], json::parse(R"({"ana":2,"ben":0})"));
  const json first = answer["rows"][1];
  EXPECT_EQ(first, json::parse(R"({"kind":"U","group":"knowledge","table":"kb_documents",
    "id":"d1","title":"d1","noun":"node","detail":"","machine":"Lab PC","by":"ana"})"));
}

TEST_F(News, StrictlyAfterSinceAndBadRowsSkipped) {
  // A negative findings_added or a fractional count in findings_by drops the whole row, as do
  // entries that are not objects.
  json negative = row("kb_documents", "d-neg");
  negative["findings_added"] = -1;
  json fraction = row("kb_documents", "d-frac");
  fraction["findings_by"] = {{"ana", 1.5}};
  json good = row("investigations", "k-good");
  good["findings_added"] = 2;
  good["findings_by"] = {{"ana", 2}};
  sync_row(T11, {negative, fraction, good, json("not a row"), json::array()});
  // Reports made exactly at since are not news.
  sync_row(T10, {row("kb_documents", "d-at-since")});
  sync_row(T10, {row("kb_documents", "d-at-since-2")});

  const json answer = news(T10);
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"k-good"}));
  EXPECT_EQ(answer["rows"][0]["findings_by"], json::parse(R"({"ana":2})"));
  const json none = news(T12);
  // With nothing found, the answer still has an empty rows array and an empty knowledge_by object.
  EXPECT_EQ(none, json::parse(R"({"rows":[],"knowledge_by":{}})"));
}

// Two reports of 3000 rows each: the T12 report fills rows 0 to 2999, and the T11 report is cut
// after its first 2000.
TEST_F(News, AtMost5000RowsButEveryCountAdds) {
  std::vector<json> many;
  for (int i = 0; i < 3000; ++i) many.push_back(row("kb_documents", "d" + std::to_string(i)));
  sync_row(T11, many, json{{"ana", 1}});
  sync_row(T12, many, json{{"ana", 1}});
  const json answer = news(T10);
  ASSERT_EQ(answer["rows"].size(), 5000u);
  EXPECT_EQ(answer["rows"][2999]["id"], "d2999");  // the newest report first
  EXPECT_EQ(answer["rows"][3000]["id"], "d0");
  // Both reports' counts are summed, 1 plus 1, even though the older one's rows were cut.
  EXPECT_EQ(answer["knowledge_by"], json::parse(R"({"ana":2})"));
}

TEST_F(News, OnlyForOnesOwnSpaces) {
  core::set_registry_context(std::nullopt);
  // With the context cleared, the call fails with this message; a call without since also fails.
  EXPECT_EQ(orvu::test::call_error("sync_news", {{"args", {{"org_id", PERSONAL}, {"since", T10}}}}),
            "No one is signed in");
  EXPECT_NE(orvu::test::call_error("sync_news", {{"args", {{"org_id", PERSONAL}}}}), "");
}

}  // namespace
}  // namespace orvu::syncimport::test
