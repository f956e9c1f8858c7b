/*
 * Merges JSON item lists held in row columns three ways (base, local, remote), deciding item by
 * item. An item's key is "u:" plus its uid when it has one. Otherwise the key is a kind-specific
 * identity text, replaced by a uid key when the alias list has exactly one uid for that identity.
 * merge_list_column reads the three lists and takes one side whole when only that side changed.
 * When both changed it runs merge_item_lists, which walks local items first and then the remaining
 * remote items. It records each key whose item came from remote. The key context from
 * make_key_context must be shared by all three lists so their keys agree.
 */
#include "syncimport/item_lists.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "syncimport/internal/json_util.hpp"

namespace orvu::syncimport {

namespace {

std::string field_or_empty(const nlohmann::json& item, std::string_view key) {
  return str_field(item, key).value_or(std::string());
}

// The item's time: "updated_at" when present (a non-string one gives none), else "at".
std::optional<std::string> item_time(const nlohmann::json& item) {
  if (member(item, "updated_at") != nullptr) return str_field(item, "updated_at");
  return str_field(item, "at");
}

// Key -> item, a later item replacing an earlier one with the same key.
std::unordered_map<std::string, const nlohmann::json*> index_by_key(
    const ItemKeyContext& context, const std::vector<nlohmann::json>& list) {
  // With duplicate keys, the later item is the one indexed.
  std::unordered_map<std::string, const nlohmann::json*> out;
  for (const auto& item : list) out[item_key(context, item)] = &item;
  return out;
}

}  // namespace

// The prefixes keep the kinds of identity apart from each other and from "u:" keys. An entry
// without id whose at is "10:00" and text is "x" gives "e:10:00|x||". Missing fields count as
// empty.
std::string identity_text(ItemKind kind, const nlohmann::json& item) {
  switch (kind) {
    case ItemKind::Finding:
      return "t:" + field_or_empty(item, "at");
    case ItemKind::Hypothesis:
      if (auto id = str_field(item, "id")) return "h:" + *id;
      return "hc:" + field_or_empty(item, "claim");
    case ItemKind::Step:
      return "s:" + field_or_empty(item, "step");
    case ItemKind::Entry:
      if (auto id = str_field(item, "id")) return "i:" + *id;
      return "e:" + field_or_empty(item, "at") + "|" + field_or_empty(item, "text") + "|" +
             field_or_empty(item, "detail") + "|" + field_or_empty(item, "kind");
  }
  return {};
}

// An identity seen with two different uids gets no alias. Two findings with the same "at" but uids
// a and b therefore keep the identity key "t:…". Items that are not objects or have no string uid
// are ignored.
ItemKeyContext make_key_context(ItemKind kind, const std::vector<nlohmann::json>& alias_list) {
  ItemKeyContext context{kind, {}};
  std::map<std::string, std::set<std::string>> uids_by_identity;
  for (const auto& item : alias_list) {
    if (!item.is_object()) continue;
    auto uid = str_field(item, "uid");
    if (!uid) continue;
    uids_by_identity[identity_text(kind, item)].insert(*uid);
  }
  for (auto& [identity, uids] : uids_by_identity)
    if (uids.size() == 1) context.aliases.emplace(identity, "u:" + *uids.begin());
  return context;
}

std::string item_key(const ItemKeyContext& context, const nlohmann::json& item) {
  if (auto uid = str_field(item, "uid")) return "u:" + *uid;
  std::string identity = identity_text(context.kind, item);
  auto alias = context.aliases.find(identity);
  return alias == context.aliases.end() ? identity : alias->second;
}

// Hypotheses equal in all but "id" count as equal.
bool items_equal(ItemKind kind, const nlohmann::json& a, const nlohmann::json& b) {
  if (kind == ItemKind::Hypothesis && a.is_object() && b.is_object()) {
    nlohmann::json a2 = a;
    nlohmann::json b2 = b;
    a2.erase("id");
    b2.erase("id");
    return json_equal(a2, b2);
  }
  return json_equal(a, b);
}

// The winner's content stays, and only uid, by and at that it lacks are copied from the other
// item.
nlohmann::json complete_item(const nlohmann::json& winner, const nlohmann::json& other) {
  nlohmann::json out = winner;
  if (out.is_object() && other.is_object()) {
    for (const char* key : {"uid", "by", "at"}) {
      if (out.contains(key)) continue;
      if (const nlohmann::json* v = member(other, key)) out[key] = *v;
    }
  }
  return out;
}

// An absent or null column, or a blank string, is an empty list. A string is parsed as JSON.
// Anything that does not end up an array gives none, which makes merge_list_column give up.
std::optional<std::vector<nlohmann::json>> read_json_list(const nlohmann::json& row,
                                                          std::string_view column) {
  const nlohmann::json* v = member(row, column);
  if (v == nullptr || v->is_null()) return std::vector<nlohmann::json>{};
  const nlohmann::json* list = v;
  nlohmann::json parsed;
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (core::trim_unicode_space(text).empty()) return std::vector<nlohmann::json>{};
    auto p = parse_json_text(text);
    if (!p) return std::nullopt;
    parsed = std::move(*p);
    list = &parsed;
  }
  if (!list->is_array()) return std::nullopt;
  return std::vector<nlohmann::json>(list->begin(), list->end());
}

ItemMergeResult merge_item_lists(const ItemKeyContext& context,
                                 const std::vector<nlohmann::json>& base,
                                 const std::vector<nlohmann::json>& local,
                                 const std::vector<nlohmann::json>& remote, bool theirs_wins) {
  const ItemKind kind = context.kind;
  auto base_by_key = index_by_key(context, base);
  auto remote_by_key = index_by_key(context, remote);
  ItemMergeResult out;
  // Each key is decided once; a repeated local key after the first is dropped.
  std::unordered_set<std::string> met;

  auto take_remote = [&](const nlohmann::json& winner, const nlohmann::json& loser,
                         const std::string& key) {
    out.items.push_back(complete_item(winner, loser));
    out.taken_from_remote.insert(key);
  };
  auto by_time = [&](const nlohmann::json& l, const nlohmann::json& r, const std::string& key) {
    auto tl = item_time(l);
    auto tr = item_time(r);
    // Remote wins when both times are present and differ, and the remote one sorts later as text.
    // Missing, non-string or equal times fall back to theirs_wins.
    bool remote_wins = (tl && tr && *tl != *tr) ? *tr > *tl : theirs_wins;
    if (remote_wins)
      take_remote(r, l, key);
    else
      out.items.push_back(complete_item(l, r));
  };

  for (const auto& l : local) {
    std::string key = item_key(context, l);
    if (!met.insert(key).second) continue;
    auto b_it = base_by_key.find(key);
    auto r_it = remote_by_key.find(key);
    const nlohmann::json* b = b_it == base_by_key.end() ? nullptr : b_it->second;
    const nlohmann::json* r = r_it == remote_by_key.end() ? nullptr : r_it->second;
    if (b != nullptr && r != nullptr) {
      // Remote unchanged from base, or already equal to local, keeps local. Local unchanged from
      // base takes remote. Both edited goes by time.
      if (items_equal(kind, *r, *b) || items_equal(kind, *r, l))
        out.items.push_back(complete_item(l, *r));
      else if (items_equal(kind, l, *b))
        take_remote(*r, l, key);
      else
        by_time(l, *r, key);
    } else if (r != nullptr) {
      // Added on both sides without a base.
      if (items_equal(kind, *r, l))
        out.items.push_back(complete_item(l, *r));
      else
        by_time(l, *r, key);
    } else if (b != nullptr) {
      // Deleted remotely: gone unless edited here.
      if (!items_equal(kind, l, *b)) out.items.push_back(l);
    } else {
      // Added only here: kept.
      out.items.push_back(l);
    }
  }

  for (const auto& r : remote) {
    std::string key = item_key(context, r);
    if (!met.insert(key).second) continue;
    auto b_it = base_by_key.find(key);
    // Absent locally but unchanged from base means it was deleted here, so it stays out. Otherwise
    // it is new or edited remotely, and it is taken.
    if (b_it != base_by_key.end() && items_equal(kind, *b_it->second, r)) continue;
    out.items.push_back(r);
    out.taken_from_remote.insert(key);
  }
  return out;
}

std::optional<ListMergeResult> merge_list_column(const ItemKeyContext& context,
                                                 std::string_view column,
                                                 const nlohmann::json& base,
                                                 const nlohmann::json& local,
                                                 const nlohmann::json& remote, bool theirs_wins) {
  auto base_list = read_json_list(base, column);
  auto local_list = read_json_list(local, column);
  auto remote_list = read_json_list(remote, column);
  if (!base_list || !local_list || !remote_list) return std::nullopt;

  const nlohmann::json* b = member(base, column);
  const nlohmann::json* l = member(local, column);
  const nlohmann::json* r = member(remote, column);
  // Change is judged on the raw column value. The texts "[1]" and "[ 1 ]" differ even though they
  // parse to the same list. An absent member counts as unchanged.
  const bool local_changed = l != nullptr && !json_equal_opt(l, b);
  const bool remote_changed = r != nullptr && !json_equal_opt(r, b);

  ListMergeResult out;
  if (!remote_changed) {
    out.items = std::move(*local_list);
    return out;
  }
  // Only remote changed: its whole list is taken and every key is marked as taken from remote.
  if (!local_changed) {
    out.items = std::move(*remote_list);
    for (const auto& item : out.items) out.taken_from_remote.insert(item_key(context, item));
    return out;
  }
  ItemMergeResult merged =
      merge_item_lists(context, *base_list, *local_list, *remote_list, theirs_wins);
  out.items = std::move(merged.items);
  out.taken_from_remote = std::move(merged.taken_from_remote);
  out.both_changed = true;
  return out;
}

}  // namespace orvu::syncimport
