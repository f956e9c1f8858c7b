// Commands over knowledge nodes: the nodes whose stored vector points the way of one node's
// (`similar_nodes`), the approved nodes of a space nearest a query vector (`vector_search`), and
// folding a duplicate node into a canonical one (`merge_kb_nodes`).
//
// Thread safety: each runs on any worker thread. The searches hold the database guard only
// while reading and score without it; the merge holds it for its whole transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::search {

struct SimilarNodesArgs {
  std::string node_id;
  std::optional<std::uint64_t> limit;
  std::optional<double> min_score;
  static constexpr std::string_view record_name = "SimilarNodesArgs";
  static constexpr auto fields() {
    using R = SimilarNodesArgs;
    return std::tuple{json::required("node_id", &R::node_id), json::optional("limit", &R::limit),
                      json::optional("min_score", &R::min_score)};
  }
};

struct SimilarNode {
  std::string id;
  std::string title;
  std::string node_type;
  std::optional<std::string> document_id;
  double score = 0;
  static constexpr std::string_view record_name = "SimilarNode";
  static constexpr auto fields() {
    using R = SimilarNode;
    return std::tuple{json::required("id", &R::id), json::required("title", &R::title),
                      json::required("node_type", &R::node_type),
                      json::required("document_id", &R::document_id),
                      json::required("score", &R::score)};
  }
};

struct VectorSearchArgs {
  std::vector<double> query_embedding;  // taken as 32-bit floats
  std::optional<std::uint64_t> limit;
  std::string org_id;
  static constexpr std::string_view record_name = "VectorSearchArgs";
  static constexpr auto fields() {
    using R = VectorSearchArgs;
    return std::tuple{json::required("query_embedding", &R::query_embedding),
                      json::optional("limit", &R::limit), json::required("org_id", &R::org_id)};
  }
};

struct VectorHit {
  std::string id;
  std::string title;
  std::string content;
  std::string node_type;
  std::optional<std::string> document_id;
  std::optional<std::string> ontology_node_id;
  std::optional<std::string> source_section;
  double score = 0;
  static constexpr std::string_view record_name = "VectorHit";
  static constexpr auto fields() {
    using R = VectorHit;
    return std::tuple{json::required("id", &R::id),
                      json::required("title", &R::title),
                      json::required("content", &R::content),
                      json::required("node_type", &R::node_type),
                      json::required("document_id", &R::document_id),
                      json::required("ontology_node_id", &R::ontology_node_id),
                      json::required("source_section", &R::source_section),
                      json::required("score", &R::score)};
  }
};

struct MergeNodesArgs {
  std::string canonical_id;
  std::string duplicate_id;
  static constexpr std::string_view record_name = "MergeNodesArgs";
  static constexpr auto fields() {
    using R = MergeNodesArgs;
    return std::tuple{json::required("canonical_id", &R::canonical_id),
                      json::required("duplicate_id", &R::duplicate_id)};
  }
};

struct MergeNodesResult {
  bool merged = false;
  std::optional<std::string> reason;
  static constexpr std::string_view record_name = "MergeNodesResult";
  static constexpr auto fields() {
    using R = MergeNodesResult;
    return std::tuple{json::required("merged", &R::merged), json::required("reason", &R::reason)};
  }
};

std::vector<SimilarNode> similar_nodes(const SimilarNodesArgs& args);
std::vector<VectorHit> vector_search(const VectorSearchArgs& args);
MergeNodesResult merge_kb_nodes(const MergeNodesArgs& args);

// The canonical node's alias list after taking in the duplicate's title and aliases, as
// compact JSON text (exposed for tests).
std::string merged_aliases(std::string_view canonical_title, std::string_view canonical_aliases,
                           std::string_view duplicate_title, std::string_view duplicate_aliases);

}  // namespace orvu::search
