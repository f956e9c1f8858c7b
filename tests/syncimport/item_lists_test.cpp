// The three-way merge of item lists, case by case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "syncimport/item_lists.hpp"

namespace orvu::syncimport {
namespace {

using nlohmann::json;
using List = std::vector<json>;

// Turns a JSON array literal into a List for the cases below.
List L(const char* text) {
  json v = json::parse(text);
  return List(v.begin(), v.end());
}

// nlohmann::json objects keep their keys sorted, so every expected text below is written with
// sorted keys, for example {"claim":"c2","id":"H1","uid":"a"}.
std::string dump(const List& items) {
  return json(items).dump();
}

TEST(ItemLists, ThreeWayMergeCases) {
  // One merge case: base, local and remote are JSON array texts, and theirs_wins decides a tie in
  // favour of the remote side.
  struct Case {
    const char* what;
    ItemKind kind;
    const char *base, *local, *remote;
    bool theirs_wins;
    const char* expected;
  };
  // Notes on the cases. An item deleted on one side and edited on the other comes back, after the
  // local items. With equal or missing times, theirs_wins picks the side. A non-string updated_at
  // leaves only one side with a time, and the local item is still kept. The winner gains fields it
  // lacks, such as by and at, from the loser. A remote change of the hypothesis id alone is not an
  // edit, so the local claim wins with its old id. A repeated local key keeps its first item.
  const Case cases[] = {
      {"both added", ItemKind::Finding, "[]", R"([{"at":"1","t":"A"}])", R"([{"at":"2","t":"B"}])",
       true, R"([{"at":"1","t":"A"},{"at":"2","t":"B"}])"},
      {"deleted here, unchanged there", ItemKind::Finding, R"([{"at":"1","t":"A"}])", "[]",
       R"([{"at":"1","t":"A"}])", true, "[]"},
      {"deleted here, edited there comes back", ItemKind::Finding,
       R"([{"at":"1","t":"A"},{"at":"2"}])", R"([{"at":"2"}])",
       R"([{"at":"1","t":"A2"},{"at":"2"}])", false, R"([{"at":"2"},{"at":"1","t":"A2"}])"},
      {"deleted there, unchanged here", ItemKind::Finding, R"([{"at":"1","t":"A"}])",
       R"([{"at":"1","t":"A"}])", "[]", true, "[]"},
      {"deleted there, edited here stays", ItemKind::Finding, R"([{"at":"1","t":"A"}])",
       R"([{"at":"1","t":"A1"}])", "[]", true, R"([{"at":"1","t":"A1"}])"},
      {"both edited, later updated_at wins", ItemKind::Finding, R"([{"at":"1","t":"A"}])",
       R"([{"at":"1","t":"L","updated_at":"5"}])", R"([{"at":"1","t":"R","updated_at":"4"}])", true,
       R"([{"at":"1","t":"L","updated_at":"5"}])"},
      {"both edited, equal times: theirs_wins", ItemKind::Step, R"([{"step":"s","v":0}])",
       R"([{"step":"s","v":1}])", R"([{"step":"s","v":2}])", true, R"([{"step":"s","v":2}])"},
      {"both edited, no times: local when not theirs_wins", ItemKind::Step,
       R"([{"step":"s","v":0}])", R"([{"step":"s","v":1}])", R"([{"step":"s","v":2}])", false,
       R"([{"step":"s","v":1}])"},
      {"non-string updated_at gives no time", ItemKind::Finding, R"([{"at":"1","v":0}])",
       R"([{"at":"1","v":1,"updated_at":9}])", R"([{"at":"1","v":2,"updated_at":"9"}])", false,
       R"([{"at":"1","updated_at":9,"v":1}])"},
      {"winner completed with by and at", ItemKind::Step, R"([{"step":"s","v":0}])",
       R"([{"step":"s","v":1,"by":"ana","at":"t0"}])", R"([{"step":"s","v":2}])", true,
       R"([{"step":"s","v":2,"by":"ana","at":"t0"}])"},
      {"same claim without ids is one hypothesis", ItemKind::Hypothesis, "[]",
       R"([{"claim":"pump"}])", R"([{"claim":"pump"}])", true, R"([{"claim":"pump"}])"},
      {"renumbering alone is no edit", ItemKind::Hypothesis,
       R"([{"uid":"a","id":"H1","claim":"c"}])", R"([{"uid":"a","id":"H1","claim":"c2"}])",
       R"([{"uid":"a","id":"H7","claim":"c"}])", true, R"([{"claim":"c2","id":"H1","uid":"a"}])"},
      {"repeated local key keeps the first", ItemKind::Step, "[]",
       R"([{"step":"s","n":1},{"step":"s","n":2}])", "[]", true, R"([{"n":1,"step":"s"}])"},
      {"entry identity from its fields", ItemKind::Entry, "[]", R"([{"at":"1","text":"x"}])",
       R"([{"at":"1","text":"x"},{"at":"1","text":"y"}])", true,
       R"([{"at":"1","text":"x"},{"at":"1","text":"y"}])"},
  };
  for (const Case& c : cases) {
    List base = L(c.base);
    // The context is built from the base so that uid aliases, tested further down, can be found.
    ItemKeyContext context = make_key_context(c.kind, base);
    auto merged = merge_item_lists(context, base, L(c.local), L(c.remote), c.theirs_wins);
    // Streaming c.what names the failing case in the test output.
    EXPECT_EQ(dump(merged.items), json::parse(c.expected).dump()) << c.what;
  }
}

// t:1 is taken because only the remote side changed it, and t:2 because only the remote side has
// it.
TEST(ItemLists, TakenFromRemoteNamesRemoteVersions) {
  ItemKeyContext context = make_key_context(ItemKind::Finding);
  auto merged = merge_item_lists(context, L(R"([{"at":"1"}])"), L(R"([{"at":"1"}])"),
                                 L(R"([{"at":"1","x":1},{"at":"2"}])"), false);
  EXPECT_EQ(merged.taken_from_remote, (std::set<std::string>{"t:1", "t:2"}));
}

TEST(ItemLists, UidAliasFromTheBase) {
  // The local item lost its uid; its identity text names exactly one uid in the base.
  List base = L(R"([{"uid":"u9","at":"1","t":"A"}])");
  ItemKeyContext context = make_key_context(ItemKind::Finding, base);
  // The local item's identity text, from at alone, matches the base item's, so it gets the base
  // uid's key even though its t differs.
  EXPECT_EQ(item_key(context, json::parse(R"({"at":"1","t":"B"})")), "u:u9");
  auto merged = merge_item_lists(context, base, L(R"([{"at":"1","t":"A"}])"),
                                 L(R"([{"uid":"u9","at":"1","t":"R"}])"), false);
  // The local copy lacks the base's uid, so both count as edited; a tie keeps yours, completed.
  EXPECT_EQ(dump(merged.items), R"([{"at":"1","t":"A","uid":"u9"}])");
  // Two uids behind one identity text give no alias.
  ItemKeyContext ambiguous =
      make_key_context(ItemKind::Finding, L(R"([{"uid":"a","at":"1"},{"uid":"b","at":"1"}])"));
  // Two base uids share the text t:1, so no alias is made and the key falls back to the identity
  // text.
  EXPECT_EQ(item_key(ambiguous, json::parse(R"({"at":"1"})")), "t:1");
}

// Missing fields give empty parts: a Finding gives t:, and an Entry without an id gives e: with
// four empty parts. An Entry with an id uses only that id. A Hypothesis whose id is not a string
// falls back to its claim. Anything that is not an object gives just the prefix.
TEST(ItemLists, IdentityTexts) {
  EXPECT_EQ(identity_text(ItemKind::Finding, json::object()), "t:");
  EXPECT_EQ(identity_text(ItemKind::Entry, json::object()), "e:|||");
  EXPECT_EQ(identity_text(ItemKind::Entry, json::parse(R"({"id":"x","at":"1"})")), "i:x");
  EXPECT_EQ(identity_text(ItemKind::Hypothesis, json::parse(R"({"id":3,"claim":"c"})")), "hc:c");
  EXPECT_EQ(identity_text(ItemKind::Step, json("not an object")), "s:");
}

// Absent, null and blank values read as an empty list. An array reads as itself, and a string
// holding array text is parsed. A string holding an object, broken text or a number gives no list.
TEST(ItemLists, ReadingListColumns) {
  json row = json::parse(R"({"blank":"  ","arr":[1],"text":"[2,3]","obj":"{}","bad":"[1",)"
                         R"("num":5,"nul":null})");
  EXPECT_EQ(read_json_list(row, "absent")->size(), 0u);
  EXPECT_EQ(read_json_list(row, "nul")->size(), 0u);
  EXPECT_EQ(read_json_list(row, "blank")->size(), 0u);
  EXPECT_EQ(read_json_list(row, "arr")->size(), 1u);
  EXPECT_EQ(read_json_list(row, "text")->size(), 2u);
  EXPECT_FALSE(read_json_list(row, "obj"));
  EXPECT_FALSE(read_json_list(row, "bad"));
  EXPECT_FALSE(read_json_list(row, "num"));
}

// Each side's column text is compared with the base text as text. When only the remote side
// changed, its list is taken whole and all its items count as taken from the remote side.
TEST(ItemLists, ColumnMergeKnowsWhichSideChanged) {
  ItemKeyContext context = make_key_context(ItemKind::Finding);
  const json base = json::parse(R"({"e":"[{\"at\":\"1\"}]"})");
  const json respaced = json::parse(R"({"e":"[ {\"at\":\"1\"} ]"})");
  const json edited = json::parse(R"({"e":"[{\"at\":\"1\"},{\"at\":\"2\"}]"})");
  auto only_remote = merge_list_column(context, "e", base, base, edited, false);
  ASSERT_TRUE(only_remote);
  EXPECT_FALSE(only_remote->both_changed);
  EXPECT_EQ(only_remote->items.size(), 2u);
  EXPECT_EQ(only_remote->taken_from_remote.size(), 2u);
  // Re-spacing the text counts as a change: both changed, merged item by item.
  auto both = merge_list_column(context, "e", base, edited, respaced, false);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->both_changed);
  EXPECT_EQ(both->items.size(), 2u);
  // A remote row without the column leaves the local list of two items.
  auto remote_lacks = merge_list_column(context, "e", base, edited, json::object(), false);
  EXPECT_EQ(remote_lacks->items.size(), 2u);
  // Local text that is not a list makes the whole column merge give no result.
  EXPECT_FALSE(merge_list_column(context, "e", base, json::parse(R"({"e":"{}"})"), edited, false));
}

}  // namespace
}  // namespace orvu::syncimport
