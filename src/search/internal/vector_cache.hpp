// The packed embeddings of each space's approved knowledge nodes, kept in memory between vector
// searches, so that a search reads one contiguous array instead of every vector row afresh.
//
// A snapshot is built on first use and stays valid until a write could change what it holds:
// temporary triggers on kb_nodes and kb_embeddings (on this connection only, never stored in the
// database file) bump a process-wide generation on every insert, delete, and update of a column
// that decides membership or the vector. Any write from anywhere (the page's SQL, an import, a
// merge) goes through the one connection, so none is missed. Snapshots are bounded in total and
// the oldest used are dropped first; a failed allocation drops them all.
//
// Thread safety: snapshots are immutable and shared; `space_vectors` runs under the caller's
// database guard and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/holder.hpp"
#include "search/internal/cosine.hpp"

namespace orvu::search {

struct SpaceVectors {
  std::uint64_t generation = 0;
  // Node ids in the order the rows were read, one per packed vector.
  std::vector<std::string> ids;
  PackedVectors packed;
};

// The vectors of `dim` floats of the space's approved nodes, in the order the candidates'
// query reads them; rows of another length are left out, as the search leaves them out.
std::shared_ptr<const SpaceVectors> space_vectors(const db::DbGuard& db, const std::string& org_id,
                                                  std::size_t dim);

// The generation a snapshot must carry to be current.
std::uint64_t vector_generation();

// Total bytes the cache may keep; the default suits a few spaces of 100,000 vectors.
void set_vector_cache_limit(std::size_t bytes);

}  // namespace orvu::search
