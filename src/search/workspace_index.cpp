// workspace_index_update: find the notes, drop the rows of notes that are gone, and re-chunk,
// re-embed and rewrite each new or changed note in a transaction of its own.
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/statement.hpp"
#include "search/chunking.hpp"
#include "search/embedding.hpp"
#include "search/internal/note_files.hpp"
#include "search/texts.hpp"
#include "search/workspace_commands.hpp"

namespace orvu::search {

namespace fs = std::filesystem;

namespace {

// Chunks per embedder call. With 70 chunks the slices are 0–31, 32–63 and 64–69, so three calls
// are made, and a failure loses only the vectors of its own slice.
constexpr size_t EMBED_SLICE = 32;

// One row per stored note. write_note gives every chunk of a note the same mtime and size, so
// max() just picks that shared value, which is later compared with the file on disk.
constexpr const char* SELECT_STORED =
    "SELECT path, max(file_mtime), max(file_size) FROM workspace_chunks WHERE org_id = ?1 GROUP "
    "BY path";
constexpr const char* DELETE_PATH = "DELETE FROM workspace_chunks WHERE org_id = ?1 AND path = ?2";
// The id is bound in write_note as org|path|index, so it depends only on the note and the chunk's
// position.
constexpr const char* INSERT_CHUNK =
    "INSERT INTO workspace_chunks (id, org_id, path, chunk_index, heading, text, file_mtime, "
    "file_size, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// All updates of the process, one after the other.
std::mutex g_index_update_lock;

// A note's stored mtime text and size, compared field by field with a NoteFile. The size is signed
// because it is read back as a database integer.
struct Stored {
  std::string mtime;
  std::int64_t size = 0;
};

// The id becomes one folder name under the workspace folder, so ".." or either kind of slash would
// let it reach another folder.
bool valid_org_id(std::string_view org_id) {
  // A NUL would cut the folder name short in every system call and name another space.
  return !org_id.empty() && org_id.find("..") == std::string_view::npos &&
         org_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// All the deletes run under one transaction, which is committed after the last path.
void delete_chunks_of_paths(const std::string& org_id, const std::vector<std::string>& paths) {
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    for (const std::string& path : paths)
      db::Statement(db, DELETE_PATH).bind(1, org_id).bind(2, path).run();
    tx.commit();
  });
}

// One vector slot per chunk, filled slice by slice; a failed slice stays empty.
std::vector<std::optional<std::string>> embed_chunks(const std::vector<Chunk>& chunks) {
  std::vector<std::optional<std::string>> blobs(chunks.size());
  for (size_t start = 0; start < chunks.size(); start += EMBED_SLICE) {
    const size_t end = std::min(chunks.size(), start + EMBED_SLICE);
    std::vector<std::string> texts;
    // Heading and text are embedded together, so a chunk's heading counts toward its meaning.
    for (size_t i = start; i < end; ++i) texts.push_back(chunks[i].heading + "\n" + chunks[i].text);
    try {
      std::vector<Vector> vectors = embed_texts(texts);
      // The loop stops at the shorter of the reply and the slice. A short reply leaves the last
      // slots of the slice empty, and extra vectors are ignored.
      for (size_t k = 0; k < vectors.size() && start + k < end; ++k)
        blobs[start + k] = to_blob(vectors[k]);
    } catch (const AppError&) {
      // No model, or it failed: these chunks are stored without a vector.
    }
  }
  return blobs;
}

void write_note(const std::string& org_id, const NoteFile& note, const std::vector<Chunk>& chunks,
                const std::vector<std::optional<std::string>>& blobs) {
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    // The note's old rows are deleted in the same transaction as the inserts, so a note that now
    // has fewer chunks keeps no old rows beyond its new ones.
    db::Statement(db, DELETE_PATH).bind(1, org_id).bind(2, note.path).run();
    for (size_t i = 0; i < chunks.size(); ++i) {
      db::Statement st(db, INSERT_CHUNK);
      // For example, "a|notes/x.md|2" for the third chunk of notes/x.md in org a.
      st.bind(1, fmt::format("{}|{}|{}", org_id, note.path, i)).bind(2, org_id).bind(3, note.path);
      st.bind(4, static_cast<std::int64_t>(i)).bind(5, chunks[i].heading).bind(6, chunks[i].text);
      st.bind(7, note.mtime).bind(8, note.size);
      // A slot left empty by a failed slice is stored as NULL. SELECT_VECTORS skips such rows, so
      // that chunk can be found only by words.
      if (blobs[i])
        st.bind_blob(9,
                     {reinterpret_cast<const std::uint8_t*>(blobs[i]->data()), blobs[i]->size()});
      else
        st.bind(9, nullptr);
      st.run();
    }
    tx.commit();
  });
}

}  // namespace

IndexReport workspace_index_update(const IndexArgs& args) {
  // The lock is held to the end of the function, so a second update waits through the first one's
  // walk, file reads and embeddings, not just its writes.
  std::lock_guard lock(g_index_update_lock);
  if (!valid_org_id(args.org_id)) throw AppError::other(std::string(INVALID_ACCOUNT));
  const fs::path root = core::app_data_dir() / WORKSPACE_FOLDER / args.org_id;

  std::vector<NoteFile> candidates;
  try {
    // Given paths, only those are considered; otherwise the whole folder is walked. Any exception
    // from either becomes one AppError.
    candidates = args.paths ? resolve_index_paths(root, *args.paths) : walk_workspace_files(root);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format(WALK_FAILED, e.what()));
  }

  // The stored state is read once, before any write. Reading and embedding below run outside any
  // database callback.
  std::map<std::string, Stored> stored = db::run_with_database([&](const db::DbGuard& db) {
    std::map<std::string, Stored> out;
    db::Statement st(db, SELECT_STORED);
    st.bind(1, args.org_id);
    while (st.step()) out[st.strict_text(0)] = {st.strict_text(1), st.strict_int(2)};
    return out;
  });

  IndexReport report;
  std::vector<std::string> removed;
  {
    std::map<std::string_view, bool> found;
    for (const NoteFile& c : candidates) found[c.path] = true;
    // With explicit paths, the only rows removed are those of a requested path that is no longer a
    // valid note but still has rows. For example, given ["a.md","b.md"] where a.md is gone from
    // disk and stored, removed is ["a.md"]. Other stored notes are untouched because no walk was
    // done.
    if (args.paths) {
      for (const std::string& p : *args.paths)
        if (!found.count(p) && stored.count(p)) removed.push_back(p);
    } else {
      for (const auto& [path, _] : stored)
        if (!found.count(path)) removed.push_back(path);
    }
  }
  if (!removed.empty()) delete_chunks_of_paths(args.org_id, removed);
  report.removed = removed.size();

  for (const NoteFile& note : candidates) {
    // A note whose stored mtime text and size both equal those on disk is skipped without being
    // read. A change to either one re-indexes it.
    if (auto it = stored.find(note.path); it != stored.end() && it->second.mtime == note.mtime &&
                                          it->second.size == static_cast<std::int64_t>(note.size))
      continue;
    std::optional<std::string> text = read_note(root / note.path);
    // A note that cannot be read, grows past the limit while being read, or is not UTF-8 is
    // skipped. It keeps any rows it had and is not counted in report.files.
    if (!text || !core::is_valid_utf8(*text)) continue;
    // Only .htm and .html notes are converted. The other indexable kinds are chunked as they are.
    if (const std::string lower = core::ascii_lower(note.path);
        lower.ends_with(".html") || lower.ends_with(".htm"))
      *text = html_to_markdown_text(*text);
    const std::vector<Chunk> chunks = chunk_markdown(*text);
    // Embedding runs before write_note's database callback, so no database guard is held during
    // it.
    write_note(args.org_id, note, chunks, embed_chunks(chunks));
    ++report.files;
    // This counts every chunk written, including those stored without a vector.
    report.chunks += chunks.size();
  }
  return report;
}

}  // namespace orvu::search
