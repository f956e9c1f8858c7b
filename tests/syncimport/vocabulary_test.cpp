// The change-row vocabulary and the display order of change rows: pure tables.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "syncimport/report.hpp"
#include "syncimport/vocabulary.hpp"

namespace orvu::syncimport {
namespace {

using nlohmann::json;

// The cases show that only the last extension decides and that letter case does not matter:
// "archive.tar.gz" is judged by "gz" and fails, "notes.MD" passes, "a." with an empty extension
// fails, and a dotless "Makefile" fails while the bare name "md" is expected to pass.
TEST(Vocabulary, TextFilesByExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"notes.MD", true},        {"a/b/c.json", true}, {"x.yaml", true}, {"deep.dir/run.sh", true},
      {"archive.tar.gz", false}, {"Makefile", false},  {"md", true},     {"photo.png", false},
      {"README.MD", true},       {"a.toml", true},     {"a.", false},    {"a.htm", true}};
  // Streaming the path into the expectation names the failing case, since the table shares one
  // assertion.
  for (const auto& [path, text] : cases) EXPECT_EQ(is_text_file(path), text) << path;
}

// Lines compare as multisets, so order never counts. The first number is lines found only after
// the change, the second lines found only before: "" to "x\ny\nz\n" gives {3, 0}.
TEST(Vocabulary, ChangedLinesCountMultisets) {
  struct Case {
    const char *before, *after;
    LineCounts counts;
  };
  // Trace of the repeat case: before holds two copies of "x", after holds one, so one copy is left
  // over on the before side and the result is {0, 1}.
  const Case cases[] = {
      {"a\nb\nc\n", "c\na\nb\n", {0, 0}},  // a moved line counts nothing
      {"a\nb\nc\n", "a\nB\nc\n", {1, 1}},  // one line replaced
      {"a\r\nb\n", "a\nb", {0, 0}},        // CR before LF and the last newline are no lines
      {"", "x\ny\nz\n", {3, 0}},
      {"x\nx\n", "x\n", {0, 1}},  // repeated lines count by number
      {"keep\ngone\n", "keep\nnew1\nnew2\nnew3\n", {3, 1}},
      {"\xff\n", "\xef\xbf\xbd\n", {0, 0}},  // invalid UTF-8 reads as the replacement character
  };
  // Failures are labelled by the after text, which differs in every case.
  for (const Case& c : cases)
    EXPECT_EQ(count_changed_lines(c.before, c.after), c.counts) << c.after;
}

// Each table maps to three things: a display group, a singular noun for one record, and whether
// its rows are detail rows. The table expects "users" to land in the same files group and noun as
// "workspace".
TEST(Vocabulary, GroupsNounsAndDetailTables) {
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"equipment_registry", "model", "machine", false},
      {"spine_ops_log", "model", "model change", true},
      {"kb_documents", "knowledge", "document", false},
      {"kb_links", "knowledge", "link", true},
      {"teaching_events", "knowledge", "teaching", true},
      {"investigations", "cases", "case", false},
      {"investigation_links", "cases", "case link", true},
      {"chat_session_summaries", "chats", "chat summary", true},
      {"workflow_profiles", "profiles", "profile", false},
      {"workspace", "files", "file", false},
      {"users", "files", "file", false},
  };
  for (const auto& [table, group, noun, detail] : cases) {
    EXPECT_EQ(news_group(table), group) << table;
    EXPECT_EQ(news_noun(table), noun) << table;
    EXPECT_EQ(is_detail_table(table), detail) << table;
  }
}

// The cases fix the fallback chain. A blank or non-string title falls through to name or
// original_name, then filename, then content with every run of whitespace, no-break space
// included, collapsed to one space, then id. When no string is found the title is "record", but an
// empty string id is returned as it is.
TEST(Vocabulary, RecordTitles) {
  // A 100-character title is cut to 80 characters.
  const std::string long_title(100, 'x');
  const std::pair<json, std::string> cases[] = {
      {{{"title", "  "}, {"name", "Pump A"}}, "Pump A"},
      {{{"title", " Seal  "}}, "Seal"},
      {{{"title", 5}, {"original_name", "Manual.pdf"}}, "Manual.pdf"},
      {{{"filename", "f.png"}}, "f.png"},
      {{{"content", "  one\u00a0 two\n\tthree "}}, "one two three"},
      {{{"content", " \n "}, {"id", "n1"}}, "n1"},
      {{{"id", ""}}, ""},
      {{{"id", 7}}, "record"},
      {json::object(), "record"},
      {json::array(), "record"},
      {{{"title", long_title}}, std::string(80, 'x')},
      {{{"title", "ä" + std::string(90, 'b')}}, "ä" + std::string(79, 'b')},
  };
  for (const auto& [row, title] : cases) EXPECT_EQ(record_title(row), title) << row.dump();
}

// The result is the sorted names of fields that differ between the two records, including fields
// present on only one side. Names in ignored are skipped, and so are updated_at, created_at and
// version. "f" counts although 1.0 and 1 hold the same number, so the comparison tells a float
// from an integer. "list" counts because array order matters, while the equal nested "obj" does
// not.
TEST(Vocabulary, ChangedFields) {
  const std::string_view ignored[] = {"file_path"};
  const json local = {{"id", "a"},      {"title", "T"},      {"n", 1},       {"f", 1.0},
                      {"gone", true},   {"updated_at", "1"}, {"version", 1}, {"file_path", "x"},
                      {"list", {1, 2}}, {"obj", {{"k", 1}}}};
  const json incoming = {
      {"id", "a"},         {"title", "T2"},     {"n", 1},        {"f", 1},
      {"updated_at", "2"}, {"created_at", "0"}, {"version", 2},  {"file_path", "y"},
      {"list", {2, 1}},    {"obj", {{"k", 1}}}, {"new", nullptr}};
  // "gone" (local only) and "new" (incoming only, even though it is null) both appear, and the
  // list comes back in name order.
  EXPECT_EQ(changed_fields(ignored, local, incoming),
            (std::vector<std::string>{"f", "gone", "list", "new", "title"}));
  // Differences only in the bookkeeping fields give an empty result even with no extra ignored
  // names.
  EXPECT_TRUE(changed_fields({}, {{"updated_at", "1"}, {"created_at", "1"}, {"version", 1}},
                             {{"updated_at", "2"}, {"created_at", "2"}, {"version", 2}})
                  .empty());
}

// Builds a row with only the three fields the ordering reads; every other field keeps its default.
ChangeRow row(std::string group, std::string table, std::string title) {
  ChangeRow r;
  r.group = std::move(group);
  r.table = std::move(table);
  r.title = std::move(title);
  return r;
}

// The expected order puts the groups first: knowledge, model, cases, files, profiles, chats, then
// any other. Within a group, table names decide first ("kb_documents" before "kb_nodes", so "Z"
// leads), then titles compared without case ("alpha" before "Beta").
TEST(Vocabulary, NewsGroupOrder) {
  std::vector<ChangeRow> rows = {
      row("other", "t", "x"),
      row("chats", "chat_sessions", "c"),
      row("files", "workspace", "b.md"),
      row("model", "equipment_registry", "M"),
      row("knowledge", "kb_nodes", "Beta"),
      row("knowledge", "kb_nodes", "alpha"),
      row("knowledge", "kb_documents", "Z"),
      row("profiles", "workflow_profiles", "p"),
      row("cases", "investigations", "ÉCLAIR"),
      row("cases", "investigations", "éclair2"),
  };
  // stable_sort is needed because titles equal in lower case compare equal, so only the input
  // order can settle them.
  std::stable_sort(rows.begin(), rows.end(), news_group_order);
  std::vector<std::string> titles;
  for (const ChangeRow& r : rows) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Z", "alpha", "Beta", "M", "ÉCLAIR", "éclair2",
                                              "b.md", "p", "c", "x"}));
  // Equal lower-case forms compare equal.
  EXPECT_FALSE(news_group_order(row("cases", "t", "ABC"), row("cases", "t", "abc")));
  // Neither order is less, which makes the two rows equivalent under the comparator, as a strict
  // weak ordering requires.
  EXPECT_FALSE(news_group_order(row("cases", "t", "abc"), row("cases", "t", "ABC")));
  // Table names compare as bytes, a prefix first.
  EXPECT_TRUE(news_group_order(row("knowledge", "kb", "z"), row("knowledge", "kb_nodes", "a")));
}

// A stored row reads back only when every field is present with the right type. Writing it again
// gives the fixed field order kind, group, table, id, title, noun, detail, machine, findings_by
// rather than sorted keys.
TEST(Vocabulary, StoredChangeRowsReadStrictly) {
  const json good = {{"kind", "A"},  {"group", "knowledge"}, {"table", "kb_nodes"},
                     {"id", "n1"},   {"title", "T"},         {"noun", "node"},
                     {"detail", ""}, {"machine", nullptr},   {"findings_by", {{"ana", 2}}}};
  auto read = read_change_row(good);
  ASSERT_TRUE(read);
  // A null machine reads as an empty optional and is written back as null.
  EXPECT_FALSE(read->machine);
  EXPECT_EQ(read->findings_by.at("ana"), 2u);
  EXPECT_EQ(
      change_row_json(*read).dump(),
      R"({"kind":"A","group":"knowledge","table":"kb_nodes","id":"n1","title":"T","noun":"node","detail":"","machine":null,"findings_by":{"ana":2}})");
  // Each patch spoils one field: a negative or fractional count, a negative count in findings_by,
  // a number where text is expected, and so on. update() overwrites the key or adds it.
  for (const json& bad : {json{{"findings_added", -1}}, json{{"findings_added", 1.5}},
                          json{{"findings_by", {{"x", -2}}}}, json{{"by", 3}}, json{{"kind", 1}}}) {
    json row = good;
    row.update(bad);
    EXPECT_FALSE(read_change_row(row)) << bad.dump();
  }
  json missing = good;
  missing.erase("detail");
  // "detail" is required even though its stored value is the empty string.
  EXPECT_FALSE(read_change_row(missing));
}

}  // namespace
}  // namespace orvu::syncimport
