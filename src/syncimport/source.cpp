/*
 * Reads an import source from one of two places. A folder is read by opening each path component
 * relative to its parent. A ZIP bundle has its entries checked and indexed once in Source::bundle.
 * The Archive maps joined paths to entries and keeps the sorted file list; its mutex serialises
 * reads, because every copy of a Source shares one reader. list returns the same walk_order for
 * both kinds, so an import meets files in the same order either way. Folder holds one directory
 * descriptor so that many siblings can be read without walking the path again.
 */
#include "syncimport/source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "syncfmt/target.hpp"
#include "syncfmt/zip_reader.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport {

namespace {

// A hostile tree could nest folders until descriptors run out; real trees are far shallower.
constexpr int MAX_FOLDER_DEPTH = 64;

AppError not_a_file(std::string_view relative) {
  return AppError::io(std::string(SOURCE_NOT_A_FILE) + std::string(relative));
}

void list_into(int dir_fd, const std::string& prefix, int depth, std::vector<std::string>& out) {
  // Depth counts from the listed folder, so a walk descends through at most 65 levels (0 to 64)
  // before throwing.
  if (depth > MAX_FOLDER_DEPTH) throw AppError::io(std::string(SOURCE_TOO_DEEP) + prefix);
  std::vector<std::string> names;
  for (core::DirEntry& entry : core::read_entries(dir_fd)) names.push_back(std::move(entry.name));
  // Each folder's names are sorted before descending, which gives the order walk_order reproduces
  // for bundles.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    struct stat st {};
    // A link is stat'ed as itself, so it is neither regular nor a folder and is skipped. An entry
    // that vanished since the folder was read is skipped too.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string relative = prefix + "/" + name;
    if (S_ISREG(st.st_mode)) {
      out.push_back(relative);
    } else if (S_ISDIR(st.st_mode)) {
      core::Fd sub = core::open_folder_at(dir_fd, name);
      if (!sub) {
        // A folder that vanished, or was replaced by a link or a non-folder between stat and open,
        // is skipped. Any other error aborts the listing.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        throw AppError::io_errno(errno);
      }
      list_into(sub.get(), relative, depth + 1, out);
    }
  }
}

// Joins the first count segments with "/". For example, {"a","b","c"} with count 2 gives "a/b".
std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// The order a folder walk lists files in: each folder's names in byte order, depth first. That
// is byte order with "/" below every other byte.
bool walk_order(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // "/" ranks below every byte, so "a/z" sorts before "a-b" even though "-" is a lower byte than
    // "/". This matches a walk, which finishes folder "a" before reaching its sibling "a-b".
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(x) < rank(y);
  });
}

}  // namespace

struct Source::Archive {
  explicit Archive(const std::filesystem::path& path) : reader(path) {}
  syncfmt::ZipReader reader;
  mutable std::mutex mutex;  // the reader belongs to one thread at a time
  std::unordered_map<std::string, const syncfmt::ZipEntry*> files;
  std::vector<std::string> listed;  // the file paths in walk_order

  // The path is split and rejoined so it matches the keys bundle() stored. A path that cannot be
  // split, or splits into nothing, finds no entry.
  const syncfmt::ZipEntry* find(std::string_view relative) const {
    auto segments = core::split_relative(relative);
    if (!segments || segments->empty()) return nullptr;
    auto it = files.find(joined(*segments, segments->size()));
    return it == files.end() ? nullptr : it->second;
  }
  std::string read(const syncfmt::ZipEntry& entry) const {
    const std::lock_guard lock(mutex);
    // Reads as many bytes as the entry declares.
    return reader.read_all(entry, entry.size);
  }
};

Source::Source(std::filesystem::path root) : root_(std::move(root)) {}

Source Source::bundle(const std::filesystem::path& path, std::uint64_t limit) {
  auto archive = std::make_shared<Archive>(path);
  std::set<std::string> folders;
  std::uint64_t declared = 0;
  for (const syncfmt::ZipEntry& entry : archive->reader.entries()) {
    const auto clash = [&] {
      return AppError::io(fmt::format(ZIP_ENTRY_CLASH, core::utf8_lossy(entry.name)));
    };
    std::string_view name = entry.name;
    const bool folder = name.ends_with('/');
    if (folder) name.remove_suffix(1);
    auto segments = core::split_relative(name);
    if (name.empty() || !syncfmt::is_valid_target_path(name) || !segments || segments->empty())
      throw AppError::io(fmt::format(ZIP_UNSAFE_NAME, core::utf8_lossy(entry.name)));
    // Compares against what is left of the limit instead of adding first, so the running total
    // cannot overflow. With limit 100 and 70 declared, an entry of 31 bytes fails and one of 30
    // passes.
    if (entry.size > limit - std::min(limit, declared))
      throw AppError::io(fmt::format(ZIP_TOO_LARGE, limit));
    declared += entry.size;
    // A name is a file or a folder, never both, and a file is named once.
    for (std::size_t n = 1; n < segments->size(); ++n) {
      std::string parent = joined(*segments, n);
      if (archive->files.contains(parent)) throw clash();
      folders.insert(std::move(parent));
    }
    std::string key = joined(*segments, segments->size());
    if (folder) {
      if (archive->files.contains(key)) throw clash();
      folders.insert(std::move(key));
      continue;
    }
    // A file clashes with a folder already recorded at its path or with an earlier file of the
    // same name. Folders recorded later are checked against stored files above.
    if (folders.contains(key) || !archive->files.emplace(key, &entry).second) throw clash();
    archive->listed.push_back(std::move(key));
  }
  // Sorting into walk order lets list() give what a walk of the unpacked tree would.
  std::sort(archive->listed.begin(), archive->listed.end(), walk_order);
  // A bundle source has an empty root.
  Source source{std::filesystem::path()};
  source.archive_ = std::move(archive);
  return source;
}

int Source::open_regular(std::string_view relative) const {
  if (archive_) {
    const std::string bytes = read(relative);
    // An archive entry has no descriptor of its own. Its bytes are copied into an anonymous memory
    // file, which is rewound to the start, and the caller owns the descriptor returned.
    core::Fd fd(::memfd_create("orvu-bundle-entry", MFD_CLOEXEC));
    if (!fd) throw AppError::io_errno(errno);
    core::write_all(fd.get(), bytes);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw AppError::io_errno(errno);
    return fd.release();
  }
  auto segments = core::split_relative(relative);
  if (!segments) throw not_a_file(relative);
  // The last segment is opened as the file; the ones before it are opened as folders below root.
  std::string name = std::move(segments->back());
  segments->pop_back();
  auto folder = core::open_below(root_, *segments);
  if (!folder) throw not_a_file(relative);
  core::Fd fd = core::open_regular_at(folder->get(), name);
  if (!fd) {
    // These errno values mean absent, a link or not regular, and are reported as not a file. Any
    // other error keeps its errno.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR)
      throw not_a_file(relative);
    throw AppError::io_errno(errno);
  }
  return fd.release();
}

// Owning the descriptor here closes it after reading, even when reading throws.
static std::string read_all(int raw_fd) {
  const core::Fd fd(raw_fd);
  return core::read_all(fd.get());
}

std::string Source::read(std::string_view relative) const {
  if (archive_) {
    const syncfmt::ZipEntry* entry = archive_->find(relative);
    if (entry == nullptr) throw not_a_file(relative);
    return archive_->read(*entry);
  }
  return read_all(open_regular(relative));
}

Source::Folder::Folder(const Source& source, std::string_view folder) : source_(source) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // Trailing slashes are dropped first, so prefix_ ends in exactly one "/".
  prefix_ = std::string(folder) + "/";
  // For a bundle fd_ stays -1, and every read goes through the source.
  if (source.archive_) return;  // read through the source
  // When the folder cannot be opened, fd_ stays -1. Reads then fall back to the source, which
  // reports each failure per file.
  if (auto segments = core::split_relative(folder))
    if (auto dir = core::open_below(source.root(), *segments)) fd_ = dir->release();
}

Source::Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Source::Folder::read(std::string_view relative) const {
  if (fd_ < 0 || !relative.starts_with(prefix_)) return source_.read(relative);
  const std::string name(relative.substr(prefix_.size()));
  // A name that is_plain_name rejects is read through the source, which opens it component by
  // component.
  if (!core::is_plain_name(name)) return source_.read(relative);
  const core::Fd fd = core::open_regular_at(fd_, name);
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR)
      throw not_a_file(relative);
    throw AppError::io_errno(errno);
  }
  return core::read_all(fd.get());
}

// Only AppError becomes none; any other exception passes through.
std::optional<std::string> Source::try_read(std::string_view relative) const {
  try {
    return read(relative);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::vector<std::string> Source::list(std::string_view folder) const {
  std::vector<std::string> out;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  auto segments = core::split_relative(folder);
  // A folder path that cannot be split lists nothing.
  if (!segments) return out;
  if (archive_) {
    std::string prefix = joined(*segments, segments->size());
    // The "/" makes "docs" match "docs/x" but not "docs2/x". An empty prefix lists every file.
    if (!prefix.empty()) prefix += '/';
    for (const std::string& path : archive_->listed)
      if (path.starts_with(prefix)) out.push_back(path);
    return out;
  }
  auto dir = core::open_below(root_, *segments);
  if (!dir) return out;
  list_into(dir->get(), std::string(folder), 0, out);
  return out;
}

}  // namespace orvu::syncimport
