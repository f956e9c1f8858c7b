// The file side of the workspace index: which notes exist (the walk, or the caller's paths),
// and reading one. POSIX calls throughout, so that every link decision is explicit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "search/internal/note_files.hpp"
#include "search/workspace_commands.hpp"

namespace orvu::search {

namespace fs = std::filesystem;

namespace {

std::string time_text(const struct timespec& t) {
  if (t.tv_sec < 0) return {};
  return std::to_string(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000);
}

std::optional<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool is_indexable_note(std::string_view path) {
  std::string_view name = path.substr(
      path.find_last_of("/\\") == std::string_view::npos ? 0 : path.find_last_of("/\\") + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = core::ascii_lower(name.substr(dot + 1));
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "htm" || ext == "html";
}

std::vector<NoteFile> walk_workspace_files(const fs::path& root) {
  std::vector<NoteFile> out;
  // Folders relative to root, each opened from the root down so that only one is open at a time.
  std::vector<std::vector<std::string>> stack{{}};
  while (!stack.empty()) {
    const std::vector<std::string> segments = std::move(stack.back());
    stack.pop_back();
    std::optional<core::Fd> dir;
    core::DirStream d;
    try {
      dir = core::open_below(root, segments);
      if (dir) d = core::open_dir_stream(dir->get());
    } catch (const AppError&) {
    }
    if (!d) continue;  // missing or unreadable: fewer candidates, no message
    std::string rel;
    for (const std::string& s : segments) rel += s + "/";
    while (struct dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(segments);
        stack.back().emplace_back(name);
        continue;
      }
      // Links count as files, with the link's own size and time.
      if (!is_indexable_note(name) || static_cast<std::uint64_t>(st.st_size) > MAX_NOTE_BYTES)
        continue;
      out.push_back(
          {rel + std::string(name), time_text(st.st_mtim), static_cast<std::uint64_t>(st.st_size)});
    }
  }
  return out;
}

std::vector<NoteFile> resolve_index_paths(const fs::path& root,
                                          const std::vector<std::string>& paths) {
  std::vector<NoteFile> out;
  const std::optional<fs::path> real_root = real_path(root);
  for (const std::string& text : paths) {
    if (text.empty() || text.find("..") != std::string::npos || text[0] == '/' || text[0] == '\\' ||
        text.find('\0') != std::string::npos)
      continue;
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
      continue;
    std::string path = text;
    for (char& c : path)
      if (c == '\\') c = '/';
    // The page may write folders with "\\": it names the same file as the stored form.
    const fs::path full = root / path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!is_indexable_note(text) || static_cast<std::uint64_t>(st.st_size) > MAX_NOTE_BYTES)
      continue;
    // A path from the page is not followed out of the workspace through a link.
    std::optional<fs::path> real = real_path(full);
    if (!real_root || !real || !core::is_within(*real, *real_root)) continue;
    out.push_back({std::move(path), time_text(st.st_mtim), static_cast<std::uint64_t>(st.st_size)});
  }
  return out;
}

std::optional<std::string> read_note(const fs::path& path) {
  // Non-blocking open: a FIFO named like a note must not hang the update.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[65536];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // A link's listing size says nothing of its target: never read a large one whole.
      if (data.size() > MAX_NOTE_BYTES) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace orvu::search
