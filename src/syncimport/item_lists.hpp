// Item lists: how the case merge recognises one item of a case's JSON list on the base, local and
// remote side, and the three-way merge of such lists. Pure functions; no storage.
//
// Thread safety: stateless functions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::syncimport {

// The kind of a list fixes how an item without a "uid" is identified.
enum class ItemKind { Finding, Hypothesis, Step, Entry };

struct ItemKeyContext {
  ItemKind kind = ItemKind::Entry;
  // identity text -> "u:<uid>", for identity texts that exactly one uid used in the alias list.
  std::map<std::string, std::string> aliases;
};

// A context whose aliases come from `alias_list` (the base copy's list, where the case merge
// asks for them); an empty list gives none.
ItemKeyContext make_key_context(ItemKind kind, const std::vector<nlohmann::json>& alias_list = {});

// The identity text of an item by its kind ("t:<at>", "h:<id>", "hc:<claim>", "s:<step>",
// "i:<id>", "e:<at>|<text>|<detail>|<kind>"); missing fields give empty text.
std::string identity_text(ItemKind kind, const nlohmann::json& item);
// "u:<uid>" for an item with a uid, else its identity text or that text's alias.
std::string item_key(const ItemKeyContext& context, const nlohmann::json& item);
// JSON equality; hypotheses are compared without their "id", so renumbering is no edit.
bool items_equal(ItemKind kind, const nlohmann::json& a, const nlohmann::json& b);
// A copy of the winner that takes "uid", "by" and "at" from the other where it lacks them.
nlohmann::json complete_item(const nlohmann::json& winner, const nlohmann::json& other);

// A list column of a row: absent, null or blank text give an empty list; an array its items;
// other text must parse as a JSON array. None when the column is unreadable.
std::optional<std::vector<nlohmann::json>> read_json_list(const nlohmann::json& row,
                                                          std::string_view column);

struct ItemMergeResult {
  std::vector<nlohmann::json> items;
  std::set<std::string> taken_from_remote;  // keys of the items whose remote version was taken
};

struct ListMergeResult {
  std::vector<nlohmann::json> items;
  std::set<std::string> taken_from_remote;
  bool both_changed = false;  // both sides changed the column and the lists were merged
};

// The three-way merge: local items in local order (chosen versions in their places), then the
// items only the remote side has, in remote order. Edits of one item on both sides are decided by
// "updated_at" (else "at"), a tie or a missing time by theirs_wins.
ItemMergeResult merge_item_lists(const ItemKeyContext& context,
                                 const std::vector<nlohmann::json>& base,
                                 const std::vector<nlohmann::json>& local,
                                 const std::vector<nlohmann::json>& remote, bool theirs_wins);

// Reads the column on the three rows and merges it when both sides changed it; one changed side
// gives that side's list. None when any side's list is unreadable.
std::optional<ListMergeResult> merge_list_column(const ItemKeyContext& context,
                                                 std::string_view column,
                                                 const nlohmann::json& base,
                                                 const nlohmann::json& local,
                                                 const nlohmann::json& remote, bool theirs_wins);

}  // namespace orvu::syncimport
