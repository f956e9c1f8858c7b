// Duplicate documents of a space (the same file stored twice), the plan of merging two of them,
// and the merge itself: `kb_duplicates`, `kb_merge_plan`, `kb_merge_apply`.
//
// Thread safety: each runs on any worker thread under the database guard, held from the first
// statement to the last (the apply holds it through its file removals too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"
#include "db/holder.hpp"

namespace orvu::search {

struct OrgArgs {
  std::string org_id;
  static constexpr std::string_view record_name = "OrgArgs";
  static constexpr auto fields() { return std::tuple{json::required("org_id", &OrgArgs::org_id)}; }
};

struct DuplicateDoc {
  std::string id;
  std::string original_name;
  std::string created_at;
  std::optional<std::string> equipment_key;
  std::int64_t nodes = 0;
  std::int64_t case_refs = 0;
  std::int64_t reviews = 0;
  static constexpr std::string_view record_name = "DuplicateDoc";
  static constexpr auto fields() {
    using R = DuplicateDoc;
    return std::tuple{json::required("id", &R::id),
                      json::required("original_name", &R::original_name),
                      json::required("created_at", &R::created_at),
                      json::required("equipment_key", &R::equipment_key),
                      json::required("nodes", &R::nodes),
                      json::required("case_refs", &R::case_refs),
                      json::required("reviews", &R::reviews)};
  }
};

struct DuplicateGroup {
  std::string file_hash;
  std::string name;
  std::vector<DuplicateDoc> docs;
  static constexpr std::string_view record_name = "DuplicateGroup";
  static constexpr auto fields() {
    using R = DuplicateGroup;
    return std::tuple{json::required("file_hash", &R::file_hash), json::required("name", &R::name),
                      json::required("docs", &R::docs)};
  }
};

struct MergeArgs {
  std::string org_id;
  std::string keep;
  std::string drop;
  static constexpr std::string_view record_name = "MergeArgs";
  static constexpr auto fields() {
    using R = MergeArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("keep", &R::keep),
                      json::required("drop", &R::drop)};
  }
};

struct MergePlan {
  std::string keep;
  std::string drop;
  std::int64_t nodes_removed = 0;
  std::int64_t nodes_matched = 0;
  std::int64_t case_refs_repointed = 0;
  std::int64_t case_refs_dropped = 0;
  std::int64_t links_repointed = 0;
  std::int64_t links_dropped = 0;
  std::int64_t reviews_repointed = 0;
  std::int64_t reviews_dropped = 0;
  std::int64_t teaching_repointed = 0;
  std::int64_t teaching_cleared = 0;
  std::vector<std::string> unmatched;
  static constexpr std::string_view record_name = "MergePlan";
  static constexpr auto fields() {
    using R = MergePlan;
    return std::tuple{json::required("keep", &R::keep),
                      json::required("drop", &R::drop),
                      json::required("nodes_removed", &R::nodes_removed),
                      json::required("nodes_matched", &R::nodes_matched),
                      json::required("case_refs_repointed", &R::case_refs_repointed),
                      json::required("case_refs_dropped", &R::case_refs_dropped),
                      json::required("links_repointed", &R::links_repointed),
                      json::required("links_dropped", &R::links_dropped),
                      json::required("reviews_repointed", &R::reviews_repointed),
                      json::required("reviews_dropped", &R::reviews_dropped),
                      json::required("teaching_repointed", &R::teaching_repointed),
                      json::required("teaching_cleared", &R::teaching_cleared),
                      json::required("unmatched", &R::unmatched)};
  }
};

// A node of a document as the pairing sees it.
struct NodePages {
  std::string id;
  std::string title;
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
};

// Each dropped node, in read order, with the kept node it pairs with (if any).
using Pairing = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<DuplicateGroup> find_duplicate_documents(const db::DbGuard& db,
                                                     const std::string& org_id);
std::vector<DuplicateGroup> kb_duplicates(const OrgArgs& args);

std::vector<NodePages> document_node_pages(const db::DbGuard& db, const std::string& document_id);
std::vector<std::string> title_word_set(std::string_view title);  // sorted, unique
std::optional<std::string> best_node_match(const NodePages& dropped,
                                           const std::vector<NodePages>& kept);
// Only reads. Fails with "Pick two different documents", "Those two documents are not the
// same file", or a database error. The pairing it used is handed out for the apply.
MergePlan compute_merge_plan(const db::DbGuard& db, const MergeArgs& args,
                             Pairing* pairing = nullptr);
MergePlan kb_merge_plan(const MergeArgs& args);

MergePlan apply_document_merge(const std::filesystem::path& app_dir, const MergeArgs& args);
MergePlan kb_merge_apply(const MergeArgs& args);

}  // namespace orvu::search
