/*
 * Runs the MinerU converter on a document and gathers its Markdown, images and page count.
 * run_mineru copies the guarded settings once, so a change made during a run affects only later
 * runs. It picks the first install path that exists, creates a private TempFolder and spawns the
 * program in its own process group under the time limit. On success it reads the expected Markdown
 * file, or else the largest .md found in the output, and returns a Conversion that owns the
 * folder. A TempFolder removes itself when dropped unless kept; keep writes a mark file that
 * remove_old_conversions later uses to delete stale kept folders belonging to this user.
 */
#include "documents/converter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/texts.hpp"

// Passed to posix_spawn so that the converter inherits this process's environment.
extern char** environ;

namespace orvu::documents {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// dump_output lists depths 0 through 6 and descends no further.
constexpr int DUMP_DEPTH_LIMIT = 7;
// Caps the failure text at 500 bytes for the log and at 500 characters for the thrown message.
constexpr size_t STDERR_QUOTE = 500;

// Process-wide converter settings. Locations are tried in order, and the limit defaults to 600
// seconds; both are copied under the mutex before each run.
struct Settings {
  std::mutex mutex;
  std::vector<fs::path> locations = {"/opt/anaconda3/envs/mineru/bin/mineru",
                                     "/opt/anaconda3/bin/mineru", "/usr/local/bin/mineru"};
  std::chrono::milliseconds limit = std::chrono::seconds(600);
};
Settings& settings() {
  static Settings s;
  return s;
}

// Follows links. Any error while reading the status counts as the path not existing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// exit_code stays -1 until the child has been reaped; err holds captured standard error.
struct RunResult {
  int exit_code = -1;
  std::string err;
};

// Runs the converter in a process group of its own; past the limit the whole group is killed
// and reaped before the caller removes the folder it wrote into.
RunResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Both pipes are close-on-exec so that no stray copies reach the child; dup2 onto descriptors 1
  // and 2 gives the child copies without that flag.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    throw AppError::other(fmt::format(MINERU_RUN_FAILED, std::strerror(errno)));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw AppError::other(fmt::format(MINERU_RUN_FAILED, std::strerror(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, so the converter cannot wait for input that never
  // arrives.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group id of 0 puts the child at the head of a new group whose id equals its pid,
  // which is the group that kill(-pid, ...) targets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path. It returns an error number
  // instead of setting errno, which is why strerror(rc) is used.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write ends so that reads reach end of file once the child's side is
  // closed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw AppError::other(fmt::format(MINERU_RUN_FAILED, std::strerror(rc)));
  }
  RunResult result;
  auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  char buf[65536];
  while (open_fds > 0) {
    // The remaining time is recomputed on every pass, and each poll waits at most 1000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error events also lead to a read, so that a read returning 0 or an error
      // retires the descriptor. A descriptor set to -1 is then ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Standard output is never looked at; standard error is kept for the failure text.
        if (i == 1 && result.err.size() < (1u << 20)) result.err.append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The group is killed before waiting, so that waitpid returns even when the converter would have
  // run on.
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  // Retries the wait when a signal interrupts it; this reaps the child in every case.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    // Whatever else the group started dies with it.
    kill(-pid, SIGKILL);
    throw AppError::other(std::string(MINERU_TIMED_OUT));
  }
  // A death by signal becomes 128 plus the signal number, so SIGKILL (9) gives 137, which is
  // nonzero and is therefore treated as a failure.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Logs the output tree with two spaces of indent per level and collects every .md file found.
// Linked folders are not entered, and a folder that cannot be read is skipped.
void dump_output(const fs::path& dir, int depth, std::vector<fs::path>& found) {
  if (depth >= DUMP_DEPTH_LIMIT) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::string indent(size_t(depth) * 2, ' ');
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2) && !entry.is_symlink(e2)) {
      log::info(TARGET_FILES, MINERU_DUMP_FOLDER, indent, entry.path().filename().string());
      dump_output(entry.path(), depth + 1, found);
    } else {
      // Entries that are not regular files are logged with size 0.
      auto size = entry.is_regular_file(e2) ? entry.file_size(e2) : 0;
      log::info(TARGET_FILES, MINERU_DUMP_FILE, indent, entry.path().filename().string(), size);
      if (entry.path().extension() == ".md") found.push_back(entry.path());
    }
  }
}

// Scans the raw text for "page_idx": keys instead of parsing the JSON, and returns the highest
// index plus one. For example, indices 0, 1 and 4 give 5. A missing file gives 0; a file that
// cannot be read, or holds no usable key, gives 1.
uint64_t count_pages(const fs::path& content_list) {
  if (!path_exists(content_list)) return 0;
  std::string text;
  try {
    text = read_file(content_list);
  } catch (const AppError&) {
  }
  const std::string key = "\"page_idx\":";
  std::optional<uint64_t> best;
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
    size_t i = pos + key.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    uint64_t v = 0;
    bool overflow = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Numbers that come close to the 64-bit maximum are marked as overflowing and skipped
      // entirely.
      if (v > (UINT64_MAX - 9) / 10) overflow = true;
      v = v * 10 + uint64_t(text[i] - '0');
      ++i;
    }
    if (i == start || overflow) continue;
    best = std::max(best.value_or(0), v);
  }
  return best ? *best + 1 : 1;
}

// Returns nothing when md_dir has no images folder. Otherwise it returns every Markdown image link
// whose target starts with images/, has no ".." component and exists, in document order; a
// repeated link appears twice. If no link qualifies, it returns each .jpg, .jpeg or .png file in
// the folder instead, matching extensions case-sensitively and in directory order.
std::vector<ExtractedImage> collect_images(const std::string& markdown, const fs::path& md_dir) {
  std::vector<ExtractedImage> out;
  fs::path image_dir = md_dir / "images";
  if (!path_exists(image_dir)) return out;
  // Captures the alt text and the target up to the first ')', so ![fig](images/a.png) gives the
  // reference images/a.png.
  static const RE2 link(R"(!\[([^\]]*)\]\((images/[^)]+)\))");
  re2::StringPiece input(markdown);
  std::string alt, ref;
  while (RE2::FindAndConsume(&input, link, &alt, &ref)) {
    bool dotdot = false;
    for (const auto& c : fs::path(ref))
      if (c == "..") dotdot = true;
    if (dotdot) continue;
    fs::path full = md_dir / ref;
    if (path_exists(full)) out.push_back({path_text(full), ref});
  }
  if (!out.empty()) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(image_dir, ec)) {
    std::string ext = entry.path().extension().string();
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png")
      out.push_back({path_text(entry.path()), "images/" + entry.path().filename().string()});
  }
  return out;
}

}  // namespace

namespace {

// Both creating and sweeping use this base, TMPDIR when it is set and non-empty or else /tmp, so
// the two look in the same place.
fs::path temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? fs::path(base) : fs::path("/tmp");
}

}  // namespace

TempFolder::TempFolder() {
  // mkdtemp fills in the six X's in place and creates the folder with mode 0700. The resulting
  // 10-character name starting with .tmp is the shape remove_old_conversions looks for.
  std::string tmpl = (temp_base() / ".tmpXXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr)
    throw AppError::other(fmt::format(MINERU_TEMP_FAILED, std::strerror(errno)));
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // Kept folders stay in place; errors while removing are ignored.
  if (kept_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// kept_ is set first, so the folder survives even if the mark cannot be written; without a mark,
// though, the sweep never removes it. The mark is an empty file whose modification time records
// when the folder was kept, and O_NOFOLLOW keeps both opens off links.
void TempFolder::keep() {
  kept_ = true;
  core::Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  core::Fd mark(::openat(dir.get(), std::string(KEPT_CONVERSION_MARK).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// A folder is removed only when its name has the .tmp shape, its owner is the effective user, and
// it holds a regular mark file older than age. With the default of 24 hours, a mark written 25
// hours ago is removed and one written 23 hours ago is left. The owner is read with fstat on the
// descriptor that was opened, and the mark with AT_SYMLINK_NOFOLLOW.
void remove_old_conversions(std::chrono::seconds age) {
  core::Fd base(::open(temp_base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return;
  const std::string mark(KEPT_CONVERSION_MARK);
  const time_t now = ::time(nullptr);
  for (const auto& e : core::read_entries(base.get())) {
    if (e.kind != core::EntryKind::Folder || e.name.size() != 10 || e.name.rfind(".tmp", 0) != 0)
      continue;
    core::Fd folder = core::open_folder_at(base.get(), e.name);
    struct stat fst, mst;
    if (!folder || ::fstat(folder.get(), &fst) != 0 || fst.st_uid != ::geteuid()) continue;
    if (::fstatat(folder.get(), mark.c_str(), &mst, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(mst.st_mode) || now - mst.st_mtime < age.count())
      continue;
    core::remove_tree_at(base.get(), e.name);
  }
}

// The new list takes effect at the next run_mineru; runs already under way keep their copy.
void set_converter_locations(std::vector<fs::path> locations) {
  std::lock_guard lock(settings().mutex);
  settings().locations = std::move(locations);
}

void set_converter_time_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(settings().mutex);
  settings().limit = limit;
}

Conversion run_mineru(const fs::path& document, const std::string& label) {
  std::vector<fs::path> locations;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(settings().mutex);
    locations = settings().locations;
    limit = settings().limit;
  }
  // The first location that exists is chosen. Only existence is checked, not whether the file can
  // be run.
  auto program = std::find_if(locations.begin(), locations.end(), path_exists);
  if (program == locations.end()) throw AppError::other(std::string(MINERU_NOT_INSTALLED));

  // Held by a unique_ptr so that any throw below removes the folder; on success it moves into the
  // Conversion.
  auto folder = std::make_unique<TempFolder>();
  const std::string out_dir = path_text(folder->path());
  log::info(TARGET_FILES, MINERU_START, path_text(document), out_dir);
  auto started = Clock::now();
  RunResult run = run_process(
      {program->string(), "-p", document.string(), "-o", out_dir, "-b", "pipeline", "-l", "en"},
      limit);
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  log::info(TARGET_FILES, MINERU_FINISHED, secs, run.exit_code);
  // The log gets at most 500 bytes, trimmed back until they are valid UTF-8 so that no cut
  // sequence is logged. The message gets the first 500 characters. For 600 two-byte characters,
  // the log shows 250 characters and the message 500.
  if (run.exit_code != 0) {
    std::string err = core::utf8_lossy(run.err);
    std::string quoted = err.substr(0, STDERR_QUOTE);
    while (!quoted.empty() && !core::is_valid_utf8(quoted)) quoted.pop_back();
    log::error(TARGET_FILES, MINERU_FAILED_LOG, quoted);
    // Characters, not bytes, for the message.
    std::string chars;
    size_t count = 0;
    // The character length comes from the lead byte: 0xF0 and above is 4 bytes, 0xE0 is 3, 0xC0 is
    // 2, and anything else is 1. append copies fewer bytes when the text ends early.
    for (size_t i = 0; i < err.size() && count < STDERR_QUOTE; ++count) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(err[i]);
      if (c >= 0xF0)
        len = 4;
      else if (c >= 0xE0)
        len = 3;
      else if (c >= 0xC0)
        len = 2;
      chars.append(err, i, len);
      i += len;
    }
    throw AppError::other(fmt::format(MINERU_FAILED, chars));
  }

  // The expected Markdown is <folder>/<stem>/auto/<stem>.md. The stem becomes "document" when it
  // is empty or not valid UTF-8.
  std::string stem = core::is_valid_utf8(document.stem().string()) && !document.stem().empty()
                         ? document.stem().string()
                         : "document";
  fs::path md = folder->path() / stem / "auto" / (stem + ".md");
  if (!path_exists(md)) {
    log::warn(TARGET_FILES, MINERU_PRIMARY_MISSING, path_text(md));
    std::vector<fs::path> found;
    dump_output(folder->path(), 0, found);
    // Largest first, with sizes that cannot be read counted as 0; a stable sort keeps ties in
    // discovery order, and the front file is used.
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code e1, e2;
      auto sa = fs::file_size(a, e1), sb = fs::file_size(b, e2);
      return (e1 ? 0 : sa) > (e2 ? 0 : sb);
    });
    if (found.empty()) throw AppError::other(fmt::format(MINERU_NO_OUTPUT, path_text(md), out_dir));
    md = found.front();
    log::info(TARGET_FILES, MINERU_FALLBACK_MD, path_text(md));
  }
  std::string markdown;
  try {
    markdown = read_file(md);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(MINERU_READ_FAILED, e.detail()));
  }
  // Markdown that is not valid UTF-8 fails the conversion instead of being passed on.
  if (!core::is_valid_utf8(markdown))
    throw AppError::other(fmt::format(MINERU_READ_FAILED, "stream did not contain valid UTF-8"));
  log::info(TARGET_FILES, MINERU_READ_MD, path_text(md), markdown.size());
  // Images and the content list are looked up beside the Markdown file that was actually used.
  fs::path md_dir = md.has_parent_path() ? md.parent_path() : folder->path();
  Conversion out;
  out.text.images = collect_images(markdown, md_dir);
  out.text.pages = count_pages(md_dir / (stem + "_content_list.json"));
  out.text.format = "mineru-" + label;
  out.text.text = std::move(markdown);
  // The folder moves with the answer so the image paths stay valid for as long as the caller holds
  // or keeps it.
  out.folder = std::move(folder);
  return out;
}

}  // namespace orvu::documents
