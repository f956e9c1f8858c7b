// ws_search (names) and ws_grep (lines of text files): walks of the whole workspace, depth
// first, that never follow a link and never enter a hidden folder.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "workspace/entry.hpp"
#include "workspace/guard.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/internal/unicode.hpp"
#include "workspace/ws_commands.hpp"

namespace orvu::workspace {

using json = nlohmann::ordered_json;

namespace {

using core::DirEntry;
using core::Fd;
using Kind = core::EntryKind;

// The folder's entries without the hidden ones, which are never reported nor entered.
std::vector<DirEntry> read_folder(int dir_fd) {
  auto entries = core::read_entries(dir_fd);
  std::erase_if(entries, [](const DirEntry& e) { return e.name.starts_with('.'); });
  return entries;
}

// A sub-folder opened without following a link; -1 when it is gone (or was swapped for a link
// or a file) since the enumeration.
int open_folder(int parent_fd, const std::string& name) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return -1;
  throw AppError::io_errno(errno);
}

int open_root(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw AppError::io_errno(errno);
  return fd;
}

std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// --- ws_search ---

void search_folder(int dir_fd, const std::string& prefix, std::string_view query,
                   std::vector<WsEntry>& found) {
  std::string lowered;
  for (const auto& item : read_folder(dir_fd)) {
    std::string name = core::utf8_lossy(item.name);
    std::string path = join(prefix, name);
    lower_case_into(name, lowered);
    if (contains(lowered, query)) {
      struct stat own;
      if (::fstatat(dir_fd, item.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0)
        found.push_back(make_entry(name, path, own));
      else if (errno != ENOENT)
        throw AppError::io_errno(errno);
    }
    if (item.kind != Kind::Folder) continue;
    Fd child(open_folder(dir_fd, item.name));
    if (child.get() >= 0) search_folder(child.get(), path, query, found);
  }
}

// --- ws_grep ---

constexpr std::array<std::string_view, 25> TEXT_EXTENSIONS{
    "md",  "markdown", "txt", "json", "yaml", "yml", "toml", "csv", "tsv",
    "log", "rst",      "tex", "html", "htm",  "css", "js",   "ts",  "py",
    "xml", "svg",      "ini", "cfg",  "sh",   "ps1", "sql"};

bool is_text_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = lower_case(name.substr(dot + 1));
  return std::find(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end(), ext) != TEXT_EXTENSIONS.end();
}

bool is_valid_text(std::string_view bytes) {
  // Most notes are ASCII: validate only the runs that are not.
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
    // An ASCII byte always starts a character, so a run stands alone.
    if (!core::is_valid_utf8(bytes.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// A regular file's whole content, or none (a link, a FIFO, too big, unreadable).
std::optional<std::string> read_small_file(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > GREP_MAX_FILE_BYTES)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  for (;;) {
    if (done == text.size()) text.resize(done + 4096);  // grew since fstat
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done > GREP_MAX_FILE_BYTES) return std::nullopt;
  }
  text.resize(done);
  return text;
}

// The longest run of the lowered query that a line's raw bytes must hold, ASCII case aside:
// ASCII characters other than "i" and "k" reach a lowered text only from themselves. Empty when
// the query has no such run (then every line is lowered and searched).
std::string anchor_of(std::string_view query) {
  std::string best, run;
  for (char c : query) {
    bool usable = static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r' &&
                  ASCII_FROM_NON_ASCII.find(c) == std::string_view::npos;
    if (usable) {
      run += c;
      if (run.size() > best.size()) best = run;
    } else {
      run.clear();
    }
  }
  return best;
}

struct Grep {
  std::string query;   // lower-cased, not empty
  std::string anchor;  // see anchor_of
  size_t limit = GREP_DEFAULT_LIMIT;
  json hits = json::array();
  std::string lowered_line;  // scratch

  bool full() const { return hits.size() >= limit; }

  void add(const std::string& path, size_t line_number, std::string_view line) {
    hits.push_back(json{{"path", path}, {"line_number", line_number}, {"line", cut_line(line)}});
  }

  bool line_matches(std::string_view line) {
    lower_case_into(line, lowered_line);
    return contains(lowered_line, query);
  }

  // Lines split at "\n", a "\r" before it removed; a final "\n" starts no empty line.
  void scan_every_line(const std::string& path, std::string_view text) {
    size_t start = 0, number = 1;
    while (start < text.size() && !full()) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
      std::string_view line = text.substr(start, end - start);
      if (line_matches(line)) add(path, number, line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
      ++number;
    }
  }

  // Only the lines that hold the anchor are lowered and searched; a file without it is done
  // after one pass over its bytes (and its UTF-8 is never even checked: it holds no hit).
  void scan(const std::string& path, std::string_view text) {
    if (anchor.empty()) {
      if (is_valid_text(text)) scan_every_line(path, text);
      return;
    }
    bool checked = false;
    size_t pos = 0, counted_to = 0, line_number = 1;
    while (!full() && pos < text.size()) {
      size_t hit = find_ascii_caseless(text.substr(pos), anchor);
      if (hit == std::string_view::npos) return;
      hit += pos;
      if (!checked) {
        if (!is_valid_text(text)) return;
        checked = true;
      }
      size_t start = 0;
      if (hit > 0) {
        size_t before = text.rfind('\n', hit - 1);
        start = before == std::string_view::npos ? 0 : before + 1;
      }
      size_t nl = text.find('\n', hit);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
      std::string_view line = text.substr(start, end - start);
      if (line_matches(line)) {
        line_number += static_cast<size_t>(
            std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                       text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
        counted_to = start;
        add(path, line_number, line);
      }
      if (nl == std::string_view::npos) return;
      pos = nl + 1;
    }
  }

  void folder(int dir_fd, const std::string& prefix) {
    if (full()) return;
    for (const auto& item : read_folder(dir_fd)) {
      if (full()) return;
      std::string path = join(prefix, core::utf8_lossy(item.name));
      if (item.kind == Kind::Folder) {
        Fd child(open_folder(dir_fd, item.name));
        if (child.get() >= 0) folder(child.get(), path);
        continue;
      }
      // Links and special files are never read: a link could lead out of the workspace, to a
      // huge file or to a FIFO that never answers.
      if (item.kind != Kind::File || !is_text_file_name(core::utf8_lossy(item.name))) continue;
      if (auto text = read_small_file(dir_fd, item.name)) scan(path, *text);
    }
  }
};

}  // namespace

std::string cut_line(std::string_view line, size_t max) {
  if (line.size() <= max) return std::string(line);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  std::string out(line.substr(0, n));
  out += "\u2026";
  return out;
}

json ws_search(const WsSearchArgs& args) {
  WorkspacePath wp = resolve_workspace_path("");
  std::string query = lower_case(core::utf8_lossy(args.query));
  std::vector<WsEntry> found;
  Fd root(open_root(wp.root));
  search_folder(root.get(), "", query, found);
  sort_listing(found);
  return entries_json(found);
}

json ws_grep(const WsGrepArgs& args) {
  WorkspacePath wp = resolve_workspace_path("");
  std::string query = lower_case(core::utf8_lossy(args.query));
  if (query.empty()) return json::array();
  Grep grep;
  grep.query = query;
  grep.anchor = anchor_of(query);
  grep.limit = std::max<std::uint32_t>(args.limit.value_or(GREP_DEFAULT_LIMIT), 1);
  Fd root(open_root(wp.root));
  grep.folder(root.get(), "");
  return std::move(grep.hits);
}

}  // namespace orvu::workspace
