/*
 * Merges an investigation row three ways, from the base both sides started at and the local and
 * remote versions. The result is an object holding only the columns that must be written. gate_log
 * and custom_sections are merged as item lists when both sides changed them. The reasoning chain
 * of hypotheses is then merged, and HypothesisIds gives each merged hypothesis one unique id. The
 * evidence, suggested_steps and hypothesis_class_history lists are merged first, because the
 * numbers in their references raise the counter that fresh ids start from, and are re-pointed at
 * the final ids last.
 */
#include "syncimport/case_merge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/item_lists.hpp"

namespace orvu::syncimport {

namespace {

using json = nlohmann::json;
using List = std::vector<json>;

// Tells which version a merged reference-list item matches. Both means the two sides hold equal
// items.
enum class Side { Local, Remote, Both };

// Where a list's items refer to hypotheses.
struct RefColumn {
  const char* column;
  ItemKind kind;
  const char* holder;  // array member of the item holding reference objects; nullptr: the item
  const char* ref_field;
  const char* uid_field;
};
constexpr std::array<RefColumn, 3> REF_LISTS{{
    {"evidence", ItemKind::Finding, "links", "hypothesis", "hypothesis_uid"},
    {"suggested_steps", ItemKind::Step, nullptr, "checks_hypothesis", "checks_hypothesis_uid"},
    {"hypothesis_class_history", ItemKind::Entry, "ranking", "id", "uid"},
}};

// "H12" and "H+12" give 12; anything else 0.
std::uint64_t id_number(std::string_view id) {
  if (id.empty() || id[0] != 'H') return 0;
  id.remove_prefix(1);
  if (!id.empty() && id[0] == '+') id.remove_prefix(1);
  if (id.empty()) return 0;
  std::uint64_t n = 0;
  // Trailing characters or a value too large for 64 bits make from_chars fail, giving 0. For
  // example, "H12a" and "h12" both give 0.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  return n;
}

std::string list_text(const List& items) {
  return compact_text(json(items));
}

// The reference objects of an item for a list: its holder array's objects, or the item itself.
template <class F>
void for_each_ref_object(const RefColumn& refs, json& item, F&& f) {
  // Without a holder, the item itself is the reference object.
  if (refs.holder == nullptr) {
    if (item.is_object()) f(item);
    return;
  }
  if (!item.is_object()) return;
  auto it = item.find(refs.holder);
  if (it == item.end() || !it->is_array()) return;
  for (auto& ref : *it)
    if (ref.is_object()) f(ref);
}

// Maps one chain both ways between item keys and ids. Items without a string id are left out, and
// when keys or ids repeat, the later item wins.
struct SideMaps {
  std::map<std::string, std::string> key_to_id;
  std::map<std::string, std::string> id_to_key;
};

SideMaps side_maps(const ItemKeyContext& context, const List& chain) {
  SideMaps maps;
  for (const auto& h : chain) {
    auto id = str_field(h, "id");
    if (!id) continue;
    std::string key = item_key(context, h);
    maps.key_to_id[key] = *id;
    maps.id_to_key[*id] = key;
  }
  return maps;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& m,
                                  const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Works in two stages: assign fixes the merged chain's ids, and then resolve maps each reference
// to one of them or to a fresh id. counter_ starts at the highest number counted in the chains and
// in the references read. Every fresh "H<n>" is therefore above all of those numbers.
class HypothesisIds {
 public:
  HypothesisIds(const SideMaps& base, const SideMaps& local, const SideMaps& remote,
                std::uint64_t counter)
      : base_(base), local_(local), remote_(remote), counter_(counter) {}

  std::string fresh() { return fmt::format("H{}", ++counter_); }

  // The id a merged hypothesis would like: the one both sides give it, else the one a side
  // changed from the base, else the higher number.
  std::optional<std::string> wanted_id(const std::string& key, const json& item) const {
    auto l = lookup(local_.key_to_id, key);
    auto r = lookup(remote_.key_to_id, key);
    auto b = lookup(base_.key_to_id, key);
    if (l && r) {
      // For example, base H2, local H2 and remote H5 mean remote renamed it, so H5 wins. With no
      // base, local H3 and remote H5 give H5, and equal numbers keep local.
      if (*l == *r) return l;
      if (b && *l == *b) return r;
      if (b && *r == *b) return l;
      return id_number(*r) > id_number(*l) ? r : l;
    }
    if (l) return l;
    if (r) return r;
    return str_field(item, "id");
  }

  // One unique id per merged hypothesis, in chain order. Of two claiming one id, the one the base
  // gave it to keeps it and the other gets a fresh id, so references of the base stay right.
  void assign(const std::vector<std::string>& keys, std::vector<std::optional<std::string>> ids) {
    // Walks in chain order: the first hypothesis that claims an id holds it.
    std::vector<std::optional<std::string>>& chosen = ids;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!chosen[i]) continue;
      const std::string id = *chosen[i];
      auto owner = owner_.find(id);
      if (owner == owner_.end()) {
        owner_[id] = i;
        continue;
      }
      const size_t earlier = owner->second;
      auto base_owner = lookup(base_.id_to_key, id);
      // For example, A and B both want H2, and the base gave H2 to B. With counter 7, A moves to
      // H8 and B keeps H2. Had the base given H2 to neither, B would get H8. Two items with equal
      // keys also send the later one to a fresh id.
      if (base_owner && *base_owner == keys[i] && keys[earlier] != keys[i]) {
        std::string moved = fresh();
        chosen[earlier] = moved;
        owner_[moved] = earlier;
        owner_[id] = i;
      } else {
        std::string moved = fresh();
        chosen[i] = moved;
        owner_[moved] = i;
      }
    }
    // chosen_by_key_ lets resolve find a hypothesis's final id from its key. emplace keeps the
    // first id when keys repeat.
    keys_ = keys;
    chosen_ = std::move(chosen);
    for (size_t i = 0; i < keys_.size(); ++i)
      if (chosen_[i]) chosen_by_key_.emplace(keys_[i], *chosen_[i]);
  }

  const std::vector<std::optional<std::string>>& chosen() const { return chosen_; }

  bool fresh_given() const { return fresh_given_; }

  // A reference with a uid is looked up under the key "u:" plus the uid. Otherwise it uses the
  // hypothesis its own side meant. A reference that means nothing but names an id a merged
  // hypothesis now holds gets a fresh id, so it never points at the wrong hypothesis. One that
  // names an unheld id keeps its text.
  std::string resolve(Side side, const std::string& ref, const std::optional<std::string>& uid) {
    std::optional<std::string> key;
    if (uid) {
      key = "u:" + *uid;
    } else {
      key = meant(side, ref);
      if (!key) return owned(ref) ? fresh_for(side, ref) : ref;
    }
    // If the meant hypothesis survived, its final id is used. Otherwise the old text stays unless
    // a different hypothesis now owns that id.
    if (auto id = lookup(chosen_by_key_, *key)) return *id;
    auto owner = owner_key(ref);
    if (owner && *owner != *key) return fresh_for(side, ref);
    return ref;
  }

 private:
  bool owned(const std::string& id) const { return owner_key(id).has_value(); }

  std::optional<std::string> owner_key(const std::string& id) const {
    auto it = owner_.find(id);
    if (it == owner_.end()) return std::nullopt;
    return keys_[it->second];
  }

  // The hypothesis a reference text without uid meant on its side, or none.
  std::optional<std::string> meant(Side side, const std::string& ref) const {
    auto via_base = [&](const SideMaps& own) -> std::optional<std::string> {
      auto k = lookup(base_.id_to_key, ref);
      if (!k) return std::nullopt;
      auto renamed = lookup(own.key_to_id, *k);
      if (renamed && *renamed != ref) return std::nullopt;
      return k;
    };
    if (side == Side::Local || side == Side::Remote) {
      const SideMaps& own = side == Side::Local ? local_ : remote_;
      if (auto k = lookup(own.id_to_key, ref)) return k;
      return via_base(own);
    }
    // Both sides agreeing decides. Otherwise the base meaning holds if neither side renamed it.
    // Two different side meanings give none, and one side's meaning alone is used as is.
    auto l = lookup(local_.id_to_key, ref);
    auto r = lookup(remote_.id_to_key, ref);
    if (l && r && *l == *r) return l;
    if (auto k = lookup(base_.id_to_key, ref)) {
      auto lid = lookup(local_.key_to_id, *k);
      auto rid = lookup(remote_.key_to_id, *k);
      if ((lid && *lid != ref) || (rid && *rid != ref)) return std::nullopt;
      return k;
    }
    if (l && r) return std::nullopt;
    if (l) return l;
    return r;
  }

  // Gives one fresh id per side and reference text, so the same stale reference in several lists
  // ends with the same id. It also marks the chain to be written.
  std::string fresh_for(Side side, const std::string& ref) {
    fresh_given_ = true;
    auto [it, inserted] = fresh_by_ref_.try_emplace({side, ref});
    if (inserted) it->second = fresh();
    return it->second;
  }

  const SideMaps& base_;
  const SideMaps& local_;
  const SideMaps& remote_;
  std::uint64_t counter_;
  std::vector<std::string> keys_;
  std::vector<std::optional<std::string>> chosen_;
  std::map<std::string, std::string> chosen_by_key_;
  std::map<std::string, size_t> owner_;  // id -> position in the merged chain
  std::map<std::pair<Side, std::string>, std::string> fresh_by_ref_;
  bool fresh_given_ = false;
};

// A missing or non-number confidence sorts as 0.
double confidence_of(const json& h) {
  const json* c = member(h, "confidence");
  return (c != nullptr && c->is_number()) ? c->get<double>() : 0.0;
}

// A missing "at" is empty, so such items sort first.
std::string at_of(const json& item) {
  return str_field(item, "at").value_or(std::string());
}

// The named sections merged one by one, or none when a side cannot be read as an object.
std::optional<json> merge_custom_sections(const json& base, const json& local, const json& remote,
                                          bool theirs_wins) {
  // Null, missing or blank text reads as no sections. A non-string value, or text that does not
  // parse to an object, makes the whole section merge give none.
  auto read = [](const json& row) -> std::optional<json> {
    const json* v = member(row, "custom_sections");
    if (v == nullptr || v->is_null()) return json::object();
    if (!v->is_string()) return std::nullopt;
    const auto& text = v->get_ref<const std::string&>();
    if (core::trim_unicode_space(text).empty()) return json::object();
    auto parsed = parse_json_text(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
  };
  auto b = read(base);
  auto l = read(local);
  auto r = read(remote);
  if (!b || !l || !r) return std::nullopt;
  // Collects the union of section names over all three sides in sorted order; the map serves as a
  // set.
  std::map<std::string, int> names;
  for (const json* side : {&*b, &*l, &*r})
    for (auto it = side->begin(); it != side->end(); ++it) names[it.key()];
  // A missing or non-array section counts as an empty list.
  auto section = [](const json& side, const std::string& name) {
    auto it = side.find(name);
    if (it == side.end() || !it->is_array()) return List{};
    return List(it->begin(), it->end());
  };
  const ItemKeyContext context = make_key_context(ItemKind::Entry);
  json out = json::object();
  for (const auto& [name, unused] : names) {
    auto merged = merge_item_lists(context, section(*b, name), section(*l, name), section(*r, name),
                                   theirs_wins);
    // A section that merges to nothing is left out.
    if (!merged.items.empty()) out[name] = std::move(merged.items);
  }
  return out;
}

// A list whose items refer to hypotheses, merged, with both sides' items to tell which side each
// merged item came from (a reference means the hypothesis its own side meant).
struct RefList {
  const RefColumn* refs;
  ItemKeyContext context;
  std::optional<ListMergeResult> merged;
  List local, remote;
};

// A merged hypothesis with its key and the id it ends with.
struct Placed {
  json item;
  std::string key;
  std::optional<std::string> id;
};

void merge_gate_log(json& out, const json& base, const json& local, const json& remote,
                    bool theirs_wins) {
  const ItemKeyContext entry = make_key_context(ItemKind::Entry);
  // gate_log is written only when both sides changed it; otherwise nothing is set here.
  if (auto gate = merge_list_column(entry, "gate_log", base, local, remote, theirs_wins);
      gate && gate->both_changed)
    out["gate_log"] = list_text(gate->items);
}

void merge_sections(json& out, const json& base, const json& local, const json& remote,
                    bool theirs_wins) {
  const json* base_sections = member(base, "custom_sections");
  const json* local_sections = member(local, "custom_sections");
  const json* remote_sections = member(remote, "custom_sections");
  if (local_sections == nullptr || remote_sections == nullptr ||
      json_equal_opt(local_sections, base_sections) ||
      json_equal_opt(remote_sections, base_sections))
    return;  // one side left them alone: the field merge takes the other's
  // If any side's sections cannot be read, nothing is written here.
  if (auto sections = merge_custom_sections(base, local, remote, theirs_wins))
    out["custom_sections"] = compact_text(*sections);
}

// Highest hypothesis number of the chains; fresh ids go above every number in use.
std::uint64_t highest_number(std::initializer_list<const List*> chains) {
  // Ids that are not H-numbers count as 0.
  std::uint64_t counter = 0;
  for (const List* side : chains)
    for (const auto& h : *side)
      if (auto id = str_field(h, "id")) counter = std::max(counter, id_number(*id));
  return counter;
}

// The lists that refer to hypotheses, merged; counter rises to the numbers their references use.
std::vector<RefList> merge_reference_lists(const json& base, const json& local, const json& remote,
                                           bool theirs_wins, std::uint64_t& counter) {
  std::vector<RefList> ref_lists;
  for (const RefColumn& refs : REF_LISTS) {
    auto b = read_json_list(base, refs.column);
    auto l = read_json_list(local, refs.column);
    auto r = read_json_list(remote, refs.column);
    // Findings are keyed with the base list when it reads; other kinds are keyed without it.
    ItemKeyContext context = refs.kind == ItemKind::Finding && b ? make_key_context(refs.kind, *b)
                                                                 : make_key_context(refs.kind);
    RefList entry_list{&refs, context, std::nullopt, {}, {}};
    // References are counted and the list merged only when all three lists read. Otherwise merged
    // stays empty and repoint_references skips the list. One entry is pushed per REF_LISTS row
    // either way.
    if (b && l && r) {
      for (List* side : {&*b, &*l, &*r})
        for (json& item : *side)
          for_each_ref_object(refs, item, [&](json& ref) {
            // Numbers used only in references also raise the counter, so no fresh id equals a
            // referenced id even when no hypothesis holds it.
            if (auto text = str_field(ref, refs.ref_field))
              counter = std::max(counter, id_number(*text));
          });
      entry_list.merged = merge_list_column(context, refs.column, base, local, remote, theirs_wins);
      entry_list.local = std::move(*l);
      entry_list.remote = std::move(*r);
    }
    ref_lists.push_back(std::move(entry_list));
  }
  return ref_lists;
}

// The merged chain with its final ids, by confidence when both sides changed it; renumbered: a
// hypothesis ends with an id neither side gave it.
std::vector<Placed> place_hypotheses(const ItemKeyContext& hyp, ListMergeResult& chain,
                                     HypothesisIds& ids, const SideMaps& local_maps,
                                     const SideMaps& remote_maps, bool& renumbered) {
  List& merged_chain = chain.items;
  std::vector<std::string> keys;
  std::vector<std::optional<std::string>> wanted;
  // Ids are chosen in merge order before any sort, so sorting moves each hypothesis together with
  // its id.
  for (const json& h : merged_chain) {
    keys.push_back(item_key(hyp, h));
    wanted.push_back(ids.wanted_id(keys.back(), h));
  }
  ids.assign(keys, wanted);

  std::vector<Placed> placed;
  for (size_t i = 0; i < merged_chain.size(); ++i)
    placed.push_back({std::move(merged_chain[i]), keys[i], ids.chosen()[i]});
  // Highest confidence comes first. The sort is stable, so equal confidences keep merge order.
  if (chain.both_changed && placed.size() >= 2)
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      return confidence_of(a.item) > confidence_of(b.item);
    });
  renumbered = false;
  for (Placed& p : placed) {
    if (p.item.is_object()) {
      // A hypothesis with no chosen id loses its id member. A non-object item is left untouched.
      if (p.id)
        p.item["id"] = *p.id;
      else
        p.item.erase("id");
    }
    // For example, local H2, remote H3 and final H3 mean no renumbering. A final H8 from a clash
    // marks the chain renumbered.
    if (p.id != lookup(local_maps.key_to_id, p.key) && p.id != lookup(remote_maps.key_to_id, p.key))
      renumbered = true;
  }
  return placed;
}

// References re-pointed at the merged ids; a list is written when it changed on both sides or a
// reference in it moved.
void repoint_references(json& out, std::vector<RefList>& ref_lists, HypothesisIds& ids) {
  for (RefList& list : ref_lists) {
    if (!list.merged) continue;
    const RefColumn& refs = *list.refs;
    List& items = list.merged->items;
    // Steps keep their merged order. The other lists are sorted by "at" text, ascending, when both
    // sides changed them.
    const bool sortable = refs.kind != ItemKind::Step;
    if (list.merged->both_changed && items.size() >= 2 && sortable)
      std::stable_sort(items.begin(), items.end(),
                       [](const json& a, const json& b) { return at_of(a) < at_of(b); });
    std::map<std::string, const json*> local_by_key, remote_by_key;
    for (const json& item : list.local) local_by_key[item_key(list.context, item)] = &item;
    for (const json& item : list.remote) remote_by_key[item_key(list.context, item)] = &item;
    bool changed = false;
    for (json& item : items) {
      const std::string key = item_key(list.context, item);
      auto l = local_by_key.find(key);
      auto r = remote_by_key.find(key);
      // Local is the default. Both requires equal items on the two sides, and Remote requires the
      // merge to have taken the item from remote.
      Side side = Side::Local;
      if (l != local_by_key.end() && r != remote_by_key.end() && json_equal(*l->second, *r->second))
        side = Side::Both;
      else if (list.merged->taken_from_remote.count(key) != 0)
        side = Side::Remote;
      for_each_ref_object(refs, item, [&](json& ref) {
        auto text = str_field(ref, refs.ref_field);
        if (!text) return;
        // Each reference is resolved in the context of the side its item came from.
        std::string answer = ids.resolve(side, *text, str_field(ref, refs.uid_field));
        if (answer != *text) {
          ref[refs.ref_field] = answer;
          changed = true;
        }
      });
    }
    // The list is written when both sides changed it or any reference in it moved.
    if (list.merged->both_changed || changed) out[refs.column] = list_text(items);
  }
}

// The chain, and the hypothesis and confidence of its first item, unless the chain ends as both
// sides have it (two NULL chains against an empty base): then they stay rather than being
// cleared.
void write_chain(json& out, std::vector<Placed>& placed, const List& local_chain,
                 const List& remote_chain) {
  List final_chain;
  for (Placed& p : placed) final_chain.push_back(std::move(p.item));
  const json merged_list(final_chain);
  if (json_equal(merged_list, json(local_chain)) && json_equal(merged_list, json(remote_chain)))
    return;
  // An empty chain, or a first item without claim or confidence, sets hypothesis and confidence to
  // null.
  json first_claim = nullptr;
  json first_confidence = nullptr;
  if (!final_chain.empty()) {
    if (const json* c = member(final_chain.front(), "claim")) first_claim = *c;
    if (const json* c = member(final_chain.front(), "confidence")) first_confidence = *c;
  }
  out["reasoning_chain"] = list_text(final_chain);
  out["hypothesis"] = std::move(first_claim);
  out["confidence"] = std::move(first_confidence);
}

}  // namespace

json merge_investigation_json(const json& base, const json& local, const json& remote,
                              bool theirs_wins) {
  // Only columns needing a write are set, so an empty object writes nothing.
  json out = json::object();
  merge_gate_log(out, base, local, remote, theirs_wins);
  merge_sections(out, base, local, remote, theirs_wins);

  auto base_chain = read_json_list(base, "reasoning_chain");
  auto local_chain = read_json_list(local, "reasoning_chain");
  auto remote_chain = read_json_list(remote, "reasoning_chain");
  // If any side's chain cannot be read, or the chain merge gives none, only gate_log and sections
  // are returned.
  if (!base_chain || !local_chain || !remote_chain) return out;
  const ItemKeyContext hyp = make_key_context(ItemKind::Hypothesis, *base_chain);
  auto chain = merge_list_column(hyp, "reasoning_chain", base, local, remote, theirs_wins);
  if (!chain) return out;

  const SideMaps base_maps = side_maps(hyp, *base_chain);
  const SideMaps local_maps = side_maps(hyp, *local_chain);
  const SideMaps remote_maps = side_maps(hyp, *remote_chain);
  std::uint64_t counter = highest_number({&*base_chain, &*local_chain, &*remote_chain});
  // Must run before HypothesisIds is built, since the counter passed to it must already include
  // reference numbers.
  std::vector<RefList> ref_lists = merge_reference_lists(base, local, remote, theirs_wins, counter);

  HypothesisIds ids(base_maps, local_maps, remote_maps, counter);
  bool renumbered = false;
  std::vector<Placed> placed =
      place_hypotheses(hyp, *chain, ids, local_maps, remote_maps, renumbered);
  // Runs after place_hypotheses because resolve needs the ids that assign fixed.
  repoint_references(out, ref_lists, ids);
  // A fresh id given to any reference also causes the chain to be written.
  if (chain->both_changed || renumbered || ids.fresh_given())
    write_chain(out, placed, *local_chain, *remote_chain);
  return out;
}

}  // namespace orvu::syncimport
