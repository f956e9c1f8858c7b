/*
 * Caches, per organisation and vector dimension, the packed embedding vectors of approved nodes,
 * read from SQLite and invalidated by one process-wide generation counter. Temporary triggers on
 * kb_nodes and kb_embeddings call an application function that bumps the counter whenever a row,
 * or a column that decides the vector set, changes. space_vectors installs those triggers on the
 * connection, reads the counter, and reuses a snapshot only if it was built under that same
 * generation; otherwise it reads afresh. Snapshots are shared pointers to const, so a caller keeps
 * using one after it is evicted. A byte budget with least-recently-used eviction bounds memory,
 * and an allocation failure empties the cache.
 */
#include "search/internal/vector_cache.hpp"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "db/statement.hpp"

namespace orvu::search {

namespace {

// Starts at 1 and only ever rises; relaxed ordering suffices, since only equality with a
// snapshot's value matters.
std::atomic<std::uint64_t> generation{1};

constexpr const char* CHANGED_FUNCTION = "orvu_vector_rows_changed";

// Only the columns that decide which rows a search reads and what vector they carry; the texts
// of a hit are read afresh for every answer.
constexpr const char* WATCH_TRIGGERS[] = {
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_node_insert AFTER INSERT ON main.kb_nodes "
    "BEGIN SELECT orvu_vector_rows_changed(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_node_delete AFTER DELETE ON main.kb_nodes "
    "BEGIN SELECT orvu_vector_rows_changed(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_node_update AFTER UPDATE OF id, org_id, status "
    "ON main.kb_nodes BEGIN SELECT orvu_vector_rows_changed(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_embedding_insert AFTER INSERT ON "
    "main.kb_embeddings BEGIN SELECT orvu_vector_rows_changed(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_embedding_delete AFTER DELETE ON "
    "main.kb_embeddings BEGIN SELECT orvu_vector_rows_changed(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS orvu_vectors_embedding_update AFTER UPDATE OF node_id, "
    "embedding ON main.kb_embeddings BEGIN SELECT orvu_vector_rows_changed(); END",
};
constexpr std::int64_t WATCH_TRIGGER_COUNT = std::size(WATCH_TRIGGERS);

// The search's own candidate query, so that the rows come in the same order and a stored value
// of the wrong kind fails the search as it always did, naming the same column.
constexpr const char* SELECT_SPACE_VECTORS =
    "SELECT\n"
    "                kb_nodes.id,\n"
    "                kb_nodes.title,\n"
    "                kb_nodes.content,\n"
    "                kb_nodes.node_type,\n"
    "                kb_nodes.document_id,\n"
    "                kb_nodes.ontology_node_id,\n"
    "                kb_nodes.source_section,\n"
    "                kb_embeddings.embedding\n"
    "             FROM kb_embeddings\n"
    "             JOIN kb_nodes ON kb_embeddings.node_id = kb_nodes.id\n"
    "             WHERE kb_nodes.status = 'approved' AND kb_nodes.org_id = ?1";

// Registered as the function the triggers call; the NULL result is discarded by the trigger's
// SELECT.
void rows_changed(sqlite3_context* context, int, sqlite3_value**) {
  generation.fetch_add(1, std::memory_order_relaxed);
  sqlite3_result_null(context);
}

// A connection opened afresh (or a table rebuilt, which drops its triggers) starts unwatched;
// whatever happened meanwhile is unknown, so every snapshot is stale then.
void ensure_watched(const db::DbGuard& db) {
  // The underscores are escaped so they match literally; the triggers count as installed only when
  // all of them are present.
  db::Statement count(db,
                      "SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name "
                      "LIKE 'orvu\\_vectors\\_%' ESCAPE '\\'");
  if (count.step() && count.column_int(0) == WATCH_TRIGGER_COUNT) return;
  // Application functions live on the connection, so the triggers' function is registered before
  // they are created.
  const int rc = sqlite3_create_function_v2(db.connection(), CHANGED_FUNCTION, 0,
                                            SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, &rows_changed,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) db::throw_sqlite(db.connection(), rc);
  for (const char* sql : WATCH_TRIGGERS) db::Statement(db, sql).run();
  // Changes made before the triggers existed went unseen, so the bump makes every existing
  // snapshot stale.
  generation.fetch_add(1, std::memory_order_relaxed);
}

// Every column of a candidate row is read with the strict accessors, so a stored value of the
// wrong kind fails as the search does, but only the id and embedding are kept; a row whose blob
// append refuses is skipped.
std::shared_ptr<SpaceVectors> read_space_vectors(const db::DbGuard& db, const std::string& org_id,
                                                 std::size_t dim, std::uint64_t at) {
  auto out = std::make_shared<SpaceVectors>();
  out->generation = at;
  out->packed.dim = dim;
  db::Statement st(db, SELECT_SPACE_VECTORS);
  st.bind(1, org_id);
  while (st.step()) {
    std::string id = st.strict_text(0);
    for (int text_column : {1, 2, 3}) st.strict_text(text_column);
    for (int optional_column : {4, 5, 6}) st.strict_optional_text(optional_column);
    // A blob of another length (or not a whole number of floats) never matches.
    if (out->packed.append(st.strict_blob(7))) out->ids.push_back(std::move(id));
  }
  // Trimming makes capacity, which bytes_of counts, match what is held.
  out->packed.values.shrink_to_fit();
  out->ids.shrink_to_fit();
  return out;
}

// Counts the float storage and each id's string object plus its capacity.
std::size_t bytes_of(const SpaceVectors& v) {
  std::size_t bytes = v.packed.values.capacity() * sizeof(float);
  for (const std::string& id : v.ids) bytes += sizeof(std::string) + id.capacity();
  return bytes;
}

class Cache {
 public:
  // A snapshot from another generation is removed on sight, so stale entries free their budget; a
  // hit refreshes its use time.
  std::shared_ptr<const SpaceVectors> find(const std::string& org_id, std::size_t dim,
                                           std::uint64_t current) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({org_id, dim});
    if (it == entries_.end()) return nullptr;
    if (it->second.vectors->generation != current) {
      drop(it);
      return nullptr;
    }
    it->second.used = ++clock_;
    return it->second.vectors;
  }

  // Any old entry for the key goes first, even when the new one is too large to keep;
  // least-recently-used entries are then evicted until the new one fits within the limit.
  void keep(const std::string& org_id, std::size_t dim, std::shared_ptr<const SpaceVectors> v) {
    const std::size_t bytes = bytes_of(*v);
    std::lock_guard lock(mutex_);
    auto old = entries_.find({org_id, dim});
    if (old != entries_.end()) drop(old);
    if (bytes > limit_) return;
    while (total_ + bytes > limit_ && !entries_.empty()) drop(oldest());
    entries_[{org_id, dim}] = Entry{std::move(v), bytes, ++clock_};
    total_ += bytes;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    total_ = 0;
  }

  void set_limit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
    while (total_ > limit_ && !entries_.empty()) drop(oldest());
  }

 private:
  struct Entry {
    std::shared_ptr<const SpaceVectors> vectors;
    std::size_t bytes = 0;
    std::uint64_t used = 0;
  };
  using Key = std::pair<std::string, std::size_t>;
  using Iterator = std::map<Key, Entry>::iterator;

  // A linear scan for the smallest use time; entries_ must not be empty.
  Iterator oldest() {
    auto found = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.used < found->second.used) found = it;
    return found;
  }
  void drop(Iterator it) {
    total_ -= it->second.bytes;
    entries_.erase(it);
  }

  std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::size_t total_ = 0;
  std::size_t limit_ = std::size_t{1} << 30;
  std::uint64_t clock_ = 0;
};

Cache& cache() {
  // Leaked deliberately, so threads still running at exit find the cache intact.
  static Cache* c = new Cache;  // lives to the end of the process, never destroyed at exit
  return *c;
}

}  // namespace

std::uint64_t vector_generation() {
  return generation.load(std::memory_order_relaxed);
}

void set_vector_cache_limit(std::size_t bytes) {
  cache().set_limit(bytes);
}

std::shared_ptr<const SpaceVectors> space_vectors(const db::DbGuard& db, const std::string& org_id,
                                                  std::size_t dim) {
  // Triggers go in before the counter is read, so their bump counts. The counter is read before
  // the rows, so a change during the read moves it past current and the snapshot is stale at the
  // next lookup.
  ensure_watched(db);
  const std::uint64_t current = vector_generation();
  if (auto found = cache().find(org_id, dim, current)) return found;
  try {
    std::shared_ptr<const SpaceVectors> built = read_space_vectors(db, org_id, dim, current);
    // Rows read inside an open transaction may still be rolled back: use them, keep nothing.
    if (sqlite3_get_autocommit(db.connection()) != 0) cache().keep(org_id, dim, built);
    return built;
  } catch (const std::bad_alloc&) {
    // Emptying the cache frees its snapshots before the failure reaches the caller.
    cache().clear();
    throw;
  }
}

}  // namespace orvu::search
