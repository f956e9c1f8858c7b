// The case content merge: hypothesis ids, references and the case's lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "syncimport/case_merge.hpp"

namespace orvu::syncimport {
namespace {

using nlohmann::json;

// A case row whose list columns hold the given lists as JSON text.
json row(json columns) {
  // Array and object values become their dump() text, as the list columns store them, while
  // scalars stay as they are; for example {"x",1} keeps the number 1, and an empty list becomes
  // the text "[]".
  json out = json::object();
  for (auto it = columns.begin(); it != columns.end(); ++it)
    out[it.key()] = it->is_array() || it->is_object() ? json(it->dump()) : *it;
  return out;
}

// Parses the JSON text the merge wrote into a column; at() throws when the column is absent, so
// tests call it only where the merge is expected to write that column.
json list_of(const json& merged, const char* column) {
  return json::parse(merged.at(column).get<std::string>());
}

// Neither entry has a uid, so the shared id H3 makes them one hypothesis and the one with the
// later "at" ("2" over "1") survives; the case's hypothesis takes its claim, and confidence is
// null because that entry carries none.
TEST(CaseMerge, SameIdAddedOnBothSidesIsOneHypothesisLaterWins) {
  json base = row({{"reasoning_chain", json::array()}});
  json local = row({{"reasoning_chain", json::parse(R"([{"id":"H3","claim":"valve","at":"1"}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"id":"H3","claim":"pump","at":"2"}])")}});
  json out = merge_investigation_json(base, local, remote, false);
  json chain = list_of(out, "reasoning_chain");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0]["claim"], "pump");
  EXPECT_EQ(out["hypothesis"], "pump");
  EXPECT_EQ(out["confidence"], nullptr);
}

// Uid "a" is the same hypothesis on all three sides and only remote changed its id, from H2 to H3,
// while gate_log gained a different entry on each side.
TEST(CaseMerge, RemoteRenumberingWinsWhenLocalKeptTheBaseId) {
  json base = row({{"reasoning_chain", json::parse(R"([{"uid":"a","id":"H2","claim":"c"}])")}});
  json local = row({{"reasoning_chain", json::parse(R"([{"uid":"a","id":"H2","claim":"c"}])")},
                    {"gate_log", json::parse(R"([{"id":"g1"}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"a","id":"H3","claim":"c"}])")},
                     {"gate_log", json::parse(R"([{"id":"g2"}])")}});
  json out = merge_investigation_json(base, local, remote, false);
  // Neither side's content changed; the ids agree with the remote one, so no chain is written.
  EXPECT_FALSE(out.contains("reasoning_chain"));
  // g1 and g2 were each added on one side, so both are kept.
  EXPECT_EQ(list_of(out, "gate_log").size(), 2u);

  // Now both sides also added a hypothesis (b here, e there), so the chain must be written; a
  // keeps remote's renumbering H3 and stays first.
  json local2 =
      row({{"reasoning_chain",
            json::parse(R"([{"uid":"a","id":"H2","claim":"c"},{"uid":"b","claim":"d"}])")}});
  json remote2 =
      row({{"reasoning_chain",
            json::parse(R"([{"uid":"a","id":"H3","claim":"c"},{"uid":"e","claim":"f"}])")}});
  json chain = list_of(merge_investigation_json(base, local2, remote2, false), "reasoning_chain");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0]["id"], "H3");
}

// Uid b is one hypothesis on all sides: renumbered from H4 to H1 here and its claim edited there,
// while local's new a also claims H4.
TEST(CaseMerge, TwoHypothesesWantingOneIdGetDistinctIds) {
  json base = row({{"reasoning_chain", json::parse(R"([{"uid":"b","id":"H4","claim":"y"}])")}});
  json local = row(
      {{"reasoning_chain",
        json::parse(R"([{"uid":"a","id":"H4","claim":"x"},{"uid":"b","id":"H1","claim":"y"}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"b","id":"H4","claim":"y2"}])")}});
  json chain = list_of(merge_investigation_json(base, local, remote, false), "reasoning_chain");
  ASSERT_EQ(chain.size(), 2u);
  std::map<std::string, std::string> ids;
  for (const auto& h : chain) ids[h["uid"]] = h["id"];
  // Remote kept b's base id, so b takes the local renumbering H1, which leaves H4 free for a.
  EXPECT_EQ(ids["b"], "H1");
  EXPECT_EQ(ids["a"], "H4");

  // An empty base row has no chain, so both entries count as added, and two different uids both
  // want H4.
  json local2 = row({{"reasoning_chain", json::parse(R"([{"uid":"a","id":"H4","claim":"x"}])")}});
  json remote2 = row({{"reasoning_chain", json::parse(R"([{"uid":"c","id":"H4","claim":"z"}])")}});
  json chain2 =
      list_of(merge_investigation_json(row({}), local2, remote2, false), "reasoning_chain");
  ASSERT_EQ(chain2.size(), 2u);
  EXPECT_EQ(chain2[0]["uid"], "a");  // the earlier one keeps H4
  EXPECT_EQ(chain2[0]["id"], "H4");
  EXPECT_EQ(chain2[1]["id"], "H5");  // the highest number anywhere plus one
}

// Local gives both a and b the id H4, but b held H4 in base, so b keeps it and a moves to H5, one
// past the highest number 4.
TEST(CaseMerge, BaseOwnerKeepsTheContestedId) {
  json base = row({{"reasoning_chain", json::parse(R"([{"uid":"b","id":"H4","claim":"y"}])")}});
  json local = row(
      {{"reasoning_chain",
        json::parse(R"([{"uid":"a","id":"H4","claim":"x"},{"uid":"b","id":"H4","claim":"y"}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"b","id":"H4","claim":"y3"}])")}});
  json chain = list_of(merge_investigation_json(base, local, remote, false), "reasoning_chain");
  std::map<std::string, std::string> ids;
  for (const auto& h : chain) ids[h["uid"]] = h["id"];
  EXPECT_EQ(ids["b"], "H4");
  EXPECT_EQ(ids["a"], "H5");
}

TEST(CaseMerge, LinksFollowTheirSidesHypothesisWhenItIsRenumbered) {
  // Both computers added a different hypothesis as "H2"; the remote one becomes "H3".
  json base = row({{"reasoning_chain", json::array()}, {"evidence", json::array()}});
  json local = row({{"reasoning_chain", json::parse(R"([{"uid":"a","id":"H2","claim":"c"}])")},
                    {"evidence", json::parse(R"([{"at":"1","links":[{"hypothesis":"H2"}]}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"b","id":"H2","claim":"d"}])")},
                     {"evidence", json::parse(R"([{"at":"2","links":[{"hypothesis":"H2"}]}])")}});
  // Each side's evidence links are rewritten with that side's own renumbering, so remote's link to
  // H2 becomes H3 while local's stays H2; evidence comes out in "at" order, local "1" before
  // remote "2".
  json out = merge_investigation_json(base, local, remote, false);
  json chain = list_of(out, "reasoning_chain");
  ASSERT_EQ(chain.size(), 2u);
  std::map<std::string, std::string> ids;
  for (const auto& h : chain) ids[h["uid"]] = h["id"];
  EXPECT_EQ(ids["a"], "H2");
  EXPECT_EQ(ids["b"], "H3");
  json evidence = list_of(out, "evidence");
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0]["links"][0]["hypothesis"], "H2");
  EXPECT_EQ(evidence[1]["links"][0]["hypothesis"], "H3");
}

// Local evidence points at H9 while the local chain has no H9, and remote newly added a different
// hypothesis under H9, so the link text would now name the wrong one.
TEST(CaseMerge, DanglingLocalLinkGetsOneFreshIdWhenItsTextWasTaken) {
  json base = row({{"reasoning_chain", json::array()}, {"evidence", json::array()}});
  json local = row({{"reasoning_chain", json::array()},
                    {"evidence", json::parse(R"([{"at":"1","links":[{"hypothesis":"H9"}]},)"
                                             R"({"at":"3","links":[{"hypothesis":"H9"}]}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"n","id":"H9","claim":"new"}])")},
                     {"evidence", json::parse(R"([{"at":"2"}])")}});
  json out = merge_investigation_json(base, local, remote, false);
  json evidence = list_of(out, "evidence");
  ASSERT_EQ(evidence.size(), 3u);
  // Both local links carry the same text, so they share one fresh id, H10, one past the highest
  // number 9; sorting by "at" puts local's "1" and "3" at indexes 0 and 2 around remote's "2".
  EXPECT_EQ(evidence[0]["links"][0]["hypothesis"], "H10");
  EXPECT_EQ(evidence[2]["links"][0]["hypothesis"], "H10");
  EXPECT_TRUE(out.contains("reasoning_chain"));  // a fresh id was handed out

  // Without a remote H9 the text stays.
  json remote2 =
      row({{"reasoning_chain", json::array()}, {"evidence", json::parse(R"([{"at":"2"}])")}});
  // With no H9 in the remote chain nothing took the text, so the dangling link is kept unchanged.
  json evidence2 = list_of(merge_investigation_json(base, local, remote2, false), "evidence");
  EXPECT_EQ(evidence2[0]["links"][0]["hypothesis"], "H9");
}

// The local step names H7 by text but u by uid; the uid wins, so after remote renumbered u from H1
// to H3 the step's text becomes H3 and its uid stays.
TEST(CaseMerge, UidReferenceFollowsItsHypothesis) {
  json base = row({{"reasoning_chain", json::parse(R"([{"uid":"u","id":"H1","claim":"c"}])")},
                   {"suggested_steps", json::array()}});
  json local = row(
      {{"reasoning_chain", json::parse(R"([{"uid":"u","id":"H1","claim":"c"}])")},
       {"suggested_steps",
        json::parse(R"([{"step":"b","checks_hypothesis":"H7","checks_hypothesis_uid":"u"}])")}});
  json remote = row({{"reasoning_chain", json::parse(R"([{"uid":"u","id":"H3","claim":"c"}])")},
                     {"suggested_steps", json::parse(R"([{"step":"a"}])")}});
  json out = merge_investigation_json(base, local, remote, true);
  json steps = list_of(out, "suggested_steps");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["step"], "b");  // merge order, never sorted
  EXPECT_EQ(steps[0]["checks_hypothesis"], "H3");
  EXPECT_EQ(steps[0]["checks_hypothesis_uid"], "u");
}

// Both sides added findings, so the merged list is ordered by "at" ascending, which also reorders
// local's own "3", "1".
TEST(CaseMerge, FindingsSortedByTimeWhenBothAdded) {
  json base = row({{"evidence", json::array()}});
  json local = row({{"evidence", json::parse(R"([{"at":"3"},{"at":"1"}])")}});
  json remote = row({{"evidence", json::parse(R"([{"at":"2"}])")}});
  json evidence = list_of(merge_investigation_json(base, local, remote, false), "evidence");
  EXPECT_EQ(evidence.dump(), R"([{"at":"1"},{"at":"2"},{"at":"3"}])");
}

// Local is base itself, so only remote changed gate_log; the merge writes neither that column nor
// the chain.
TEST(CaseMerge, OneSidedListsAreLeftToTheColumnRule) {
  json base = row({{"gate_log", json::parse(R"([{"id":"a"}])")}});
  json remote = row({{"gate_log", json::parse(R"([{"id":"a"},{"id":"b"}])")}});
  json out = merge_investigation_json(base, base, remote, true);
  EXPECT_FALSE(out.contains("gate_log"));
  EXPECT_FALSE(out.contains("reasoning_chain"));
}

// Sections merge one by one: keep gains local's l; gone was removed here and left unchanged there,
// so it stays removed; odd, a number here and a string there, is no list and is absent from the
// result.
TEST(CaseMerge, CustomSections) {
  json base =
      row({{"custom_sections", json::parse(R"({"keep":[{"id":"k"}],"gone":[{"id":"g"}]})")}});
  json local =
      row({{"custom_sections", json::parse(R"({"keep":[{"id":"k"},{"id":"l"}],"odd":5})")}});
  json remote = row(
      {{"custom_sections", json::parse(R"({"keep":[{"id":"k"}],"gone":[{"id":"g"}],"odd":"x"})")}});
  json out = merge_investigation_json(base, local, remote, false);
  EXPECT_EQ(out["custom_sections"], R"({"keep":[{"id":"k"},{"id":"l"}]})");
  // A section value that is no JSON object text leaves the column alone.
  json bad = local;
  bad["custom_sections"] = "[1]";
  EXPECT_FALSE(merge_investigation_json(base, bad, remote, false).contains("custom_sections"));
}

// Both sides added hypotheses, so the chain is ordered by confidence from high to low with the
// non-numeric "?" last, and the case's hypothesis and confidence come from the first entry, "high"
// at 0.9.
TEST(CaseMerge, ChainChangedOnBothIsSortedByConfidence) {
  json base = row({{"reasoning_chain", json::array()}});
  json local =
      row({{"reasoning_chain", json::parse(R"([{"id":"H1","claim":"low","confidence":0.2}])")}});
  json remote = row(
      {{"reasoning_chain",
        json::parse(
            R"([{"id":"H2","claim":"high","confidence":0.9},{"id":"H3","claim":"none","confidence":"?"}])")}});
  json out = merge_investigation_json(base, local, remote, false);
  json chain = list_of(out, "reasoning_chain");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0]["claim"], "high");
  EXPECT_EQ(chain[2]["claim"], "none");
  EXPECT_EQ(out["hypothesis"], "high");
  EXPECT_EQ(out["confidence"], 0.9);

  // In the two merges below, base is local_empty, which holds the one claim "a".
  json emptied = row({{"reasoning_chain", json::parse("[]")}, {"x", 1}});
  json local_empty = row({{"reasoning_chain", json::parse(R"([{"claim":"a"}])")}});
  // Both sides emptied it: they agree, and the hypothesis each side has is left alone.
  json out2 = merge_investigation_json(local_empty, emptied, emptied, false);
  EXPECT_FALSE(out2.contains("reasoning_chain"));
  EXPECT_FALSE(out2.contains("hypothesis"));
  // One side emptied it against the other's edit: the chain is written with its first claim.
  json edited = row({{"reasoning_chain", json::parse(R"([{"claim":"b","confidence":0.5}])")}});
  json out3 = merge_investigation_json(local_empty, emptied, edited, false);
  EXPECT_EQ(list_of(out3, "reasoning_chain").size(), 1u);
  EXPECT_EQ(out3["hypothesis"], "b");
}

// Local's chain column is text that is not JSON, so evidence, whose links name hypotheses, is left
// unmerged even though both sides added to it, while gate_log, which names none, is still merged.
TEST(CaseMerge, UnreadableChainTouchesNoHypothesis) {
  json base = row({{"reasoning_chain", json::array()},
                   {"evidence", json::array()},
                   {"gate_log", json::array()}});
  json local = base;
  local["reasoning_chain"] = "not json";
  local["evidence"] = R"([{"at":"1","links":[{"hypothesis":"H1"}]}])";
  local["gate_log"] = R"([{"id":"l"}])";
  json remote = base;
  remote["evidence"] = R"([{"at":"2"}])";
  remote["gate_log"] = R"([{"id":"r"}])";
  json out = merge_investigation_json(base, local, remote, false);
  EXPECT_TRUE(out.contains("gate_log"));
  EXPECT_FALSE(out.contains("evidence"));
  EXPECT_FALSE(out.contains("reasoning_chain"));
}

}  // namespace
}  // namespace orvu::syncimport
