/*
 * Carries out the runtime installation. install() claims the single run under the mutex and posts
 * run_install to the runtime's queue. The run downloads the first source file, reads LOCK_FILE
 * from the folder, resolves the package archives from it, and then downloads the other source
 * files and the archives. Each download streams into a part file while it is hashed, adds to the
 * shared byte count, and emits progress. The run ends by writing the marker, removing older
 * version folders, and storing any failure text for status().
 */
#include "sandbox/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "sandbox/texts.hpp"
#include "shell/shell.hpp"

namespace orvu::sandbox {

namespace {

constexpr std::chrono::seconds CONNECT_TIMEOUT{20};
constexpr std::chrono::seconds REQUEST_TIMEOUT{600};
// Progress is emitted once more than this many bytes have arrived since the last event; with
// pieces of 65,536 bytes, the 16th piece (1,048,576 bytes) is the first to emit.
constexpr std::uint64_t EVENT_EVERY = 1'000'000;

// The digest and size of a file, or nothing when it cannot be read.
std::optional<core::FileDigest> file_digest(const std::filesystem::path& p) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at that name. Any read failure counts as "no
  // file", so download fetches the file again.
  core::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  try {
    return core::sha256_of_fd(fd.get());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow the link, and on an error (a missing path, for example) the
  // status is not a symlink, so a missing path counts as no link.
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

// Dot-separated decimal numbers: "0.27.7" gives {0, 27, 7}, while "", "1..2", "1.", "v1" and any
// part above UINT64_MAX give none.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      unsigned digit = static_cast<unsigned>(c - '0');
      // Rejects the digit before value * 10 + digit could pass UINT64_MAX.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The part file of one download, written as the pieces arrive.
struct PartFile {
  std::filesystem::path path;
  core::Fd fd;

  void open_now() {
    // The file is opened only on the first write, so a download that fails before any byte leaves
    // no part file. O_TRUNC drops a stale part from an earlier run, and O_NOFOLLOW refuses a link
    // at the part's name.
    if (fd) return;
    fd =
        core::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw AppError::io_errno(errno);
  }
};

}  // namespace

std::vector<PackageFile> resolve_lock_packages(const nlohmann::json& lock) {
  auto packages = lock.is_object() ? lock.find("packages") : lock.end();
  if (!lock.is_object() || packages == lock.end() || !packages->is_object())
    throw AppError::other(std::string(texts::LOCK_NO_PACKAGES));
  // A depth-first walk from ROOT_PACKAGES over each entry's "depends". Because seen keeps each
  // name once, cycles and shared dependencies end the walk instead of repeating.
  std::vector<std::string> stack(ROOT_PACKAGES.begin(), ROOT_PACKAGES.end());
  std::vector<std::string> seen;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    auto entry = packages->find(name);
    // Every reached name must be present, dependencies included; items of "depends" that are not
    // strings are skipped.
    if (entry == packages->end()) throw AppError::other(fmt::format(texts::LOCK_NO_PACKAGE, name));
    if (entry->is_object()) {
      auto depends = entry->find("depends");
      if (depends != entry->end() && depends->is_array()) {
        for (const auto& d : *depends)
          if (d.is_string()) stack.push_back(d.get<std::string>());
      }
    }
    seen.push_back(std::move(name));
  }
  // Sorting makes the download order independent of the order of the walk.
  std::sort(seen.begin(), seen.end());
  std::vector<PackageFile> files;
  for (const std::string& name : seen) {
    const nlohmann::json& entry = (*packages)[name];
    auto text = [&](const char* key) {
      if (!entry.is_object()) return std::string();
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    PackageFile file{text("file_name"), text("sha256")};
    file.sha256 = core::ascii_lower(file.sha256);
    // Only the digest's length is checked here; a missing sha256 becomes an empty string and
    // fails.
    if (!is_runtime_file_name(file.file_name) || file.sha256.size() != 64)
      throw AppError::other(fmt::format(texts::LOCK_ENTRY_UNUSABLE, name));
    files.push_back(std::move(file));
  }
  return files;
}

void remove_older_runtimes(const std::filesystem::path& parent, std::string_view current) {
  std::optional<std::vector<std::uint64_t>> mine = version_numbers(current);
  // A current name that is not a version, or a parent that is a link, stops the cleanup before
  // anything is listed.
  if (!mine || is_link(parent)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::optional<std::vector<std::uint64_t>> theirs =
        version_numbers(it->path().filename().string());
    // Vectors compare element by element, so {0,26,4} < {0,27,0}, and the shorter {0,27} counts as
    // older than {0,27,0}. Equal and newer versions stay.
    if (!theirs || !(*theirs < *mine)) continue;
    std::error_code kind_ec;
    std::filesystem::file_status status = it->symlink_status(kind_ec);
    // Only real directories are removed. symlink_status keeps a link named like a version from
    // being followed, so its target is not deleted.
    if (kind_ec || status.type() != std::filesystem::file_type::directory) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(it->path(), remove_ec);
  }
}

RuntimeInstaller::RuntimeInstaller(RuntimeSource source, RuntimeDir runtime_dir, Emit emit)
    : source_(std::move(source)), runtime_dir_(std::move(runtime_dir)), emit_(std::move(emit)) {}

RuntimeInstaller& RuntimeInstaller::instance() {
  static RuntimeInstaller installer(
      RuntimeSource::from_environment(), [] { return python_runtime_dir(); },
      [](const PythonRuntimeStatus& status) {
        if (shell::Shell* shell = shell::current_shell())
          shell->emit(texts::RUNTIME_EVENT, json::write(status));
      });
  return installer;
}

bool RuntimeInstaller::installed_now() const {
  try {
    return python_runtime_installed(runtime_dir_());
  } catch (const AppError&) {
    return false;
  }
}

PythonRuntimeStatus RuntimeInstaller::status() const {
  PythonRuntimeStatus status;
  {
    std::lock_guard lock(mutex_);
    status.installing = installing_;
    status.done_bytes = done_bytes_;
    status.error = error_;
  }
  status.installed = installed_now();
  return status;
}

PythonRuntimeStatus RuntimeInstaller::install() {
  // When the runtime is installed, nothing is reset, so an earlier error_ still shows in the
  // answer.
  if (installed_now()) return status();
  {
    std::lock_guard lock(mutex_);
    if (installing_) {
      // fall through to the status below, outside the lock
    } else {
      error_.reset();
      done_bytes_ = 0;
      installing_ = true;
      // installing_ is set under the same lock before the task is posted, so a second call
      // meanwhile only reports the status.
      core::Runtime::instance().post([this] { run_install(); });
    }
  }
  return status();
}

void RuntimeInstaller::add_done(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  done_bytes_ += bytes;
}

void RuntimeInstaller::download(const core::http::Policy& policy, std::string_view name,
                                std::string_view digest) {
  if (!is_runtime_file_name(name))
    throw AppError::other(fmt::format(texts::NOT_RUNTIME_FILE, name));
  std::filesystem::path dir = runtime_dir_();
  std::filesystem::path target = dir / name;
  // A file already present with the right digest counts as done and is not fetched again, which
  // lets a later run resume after a failure.
  if (auto present = file_digest(target); present && present->hex == digest) {
    add_done(present->size);
    return;
  }

  PartFile part{dir / (std::string(name) + ".part"), {}};
  core::Sha256 sha;
  core::http::Transfer transfer(
      policy, core::http::Request{"GET", source_.base + std::string(name), {}, std::nullopt});
  auto failed = [&](const core::http::Failure& f) {
    part.fd = core::Fd();
    std::string text = f.texts.empty() ? std::string() : f.texts.front();
    // Nothing came back at all, or the answer broke off on the way.
    if (transfer.last_status() == 0)
      throw AppError::other(fmt::format(texts::DOWNLOAD_FAILED, name, text));
    throw AppError::other(fmt::format(texts::DOWNLOAD_BROKE_OFF, name, text));
  };
  auto head = transfer.wait_head();
  if (auto* f = std::get_if<core::http::Failure>(&head)) failed(*f);
  const long code = std::get<core::http::Head>(head).status;
  // Only 4xx and 5xx fail here; any other code goes on to the body, and the digest check decides.
  if (code >= 400 && code <= 599)
    throw AppError::other(
        fmt::format(texts::DOWNLOAD_FAILED, name, fmt::format(texts::HTTP_STATUS, code)));
  std::uint64_t since_event = 0;
  for (bool end = false; !end;) {
    auto piece = transfer.next_piece();
    if (auto* f = std::get_if<core::http::Failure>(&piece)) failed(*f);
    auto* p = std::get_if<core::http::Piece>(&piece);
    // A result that is neither a piece nor a failure marks the end of the body.
    if (p == nullptr) {
      end = true;
      continue;
    }
    try {
      part.open_now();
      core::write_all(part.fd.get(), p->bytes);
    } catch (const AppError& e) {
      throw AppError::other(e.detail());
    }
    sha.update(p->bytes);
    add_done(p->bytes.size());
    since_event += p->bytes.size();
    if (since_event > EVENT_EVERY) {
      since_event = 0;
      emit_(status());
    }
  }
  try {
    // Creates the part file when the body was empty, so a zero-byte file can still be committed.
    // The fsync flushes the data before the file appears under its real name.
    part.open_now();  // an empty body
    if (::fsync(part.fd.get()) != 0) throw AppError::io_errno(errno);
  } catch (const AppError& e) {
    throw AppError::other(e.detail());
  }
  // Closed before the digest check and before commit_file moves it.
  part.fd = core::Fd();
  if (sha.hex() != digest) {
    std::error_code ec;
    // A mismatching part is deleted, so the next run fetches the file anew.
    std::filesystem::remove(part.path, ec);
    throw AppError::other(fmt::format(texts::HASH_MISMATCH, name));
  }
  try {
    core::commit_file(part.path, target);
  } catch (const AppError& e) {
    throw AppError::other(e.detail());
  }
}

void RuntimeInstaller::run_install() {
  std::optional<std::string> failure;
  try {
    std::filesystem::path dir = runtime_dir_();
    // Both the folder and its parent are tested, so a link at either stops the run before anything
    // is created.
    for (const std::filesystem::path& p : {dir.parent_path(), dir}) {
      if (is_link(p)) throw AppError::other(fmt::format(texts::RUNTIME_THROUGH_LINK, p.string()));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw AppError::other(AppError::io(ec).detail());

    // The files are checked by their digests, so a mirror may answer; a redirect may not
    // downgrade to plain http.
    core::http::Policy c;
    c.protocols = "http,https";
    c.redirects = core::http::Redirects::HttpsOnly;
    c.max_redirects = 10;
    c.connect_timeout = CONNECT_TIMEOUT;
    c.total_timeout = REQUEST_TIMEOUT;

    // The first source file is fetched alone because LOCK_FILE must be in the folder before the
    // packages can be resolved; the other source files follow after resolving.
    download(c, source_.files[0].name, source_.files[0].sha256);
    std::string text;
    try {
      text = core::read_file(dir / LOCK_FILE);
    } catch (const AppError& e) {
      throw AppError::other(e.detail());
    }
    nlohmann::json lock;
    try {
      lock = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw AppError::other(e.what());
    }
    // Resolving before any further download makes a broken lock file fail the run early.
    std::vector<PackageFile> packages = resolve_lock_packages(lock);
    for (size_t i = 1; i < source_.files.size(); ++i)
      download(c, source_.files[i].name, source_.files[i].sha256);
    for (const PackageFile& p : packages) download(c, p.file_name, p.sha256);

    nlohmann::ordered_json marker;
    marker["files"] = nlohmann::ordered_json::array();
    for (const RuntimeFile& f : source_.files) marker["files"].push_back(f.name);
    for (const PackageFile& p : packages) marker["files"].push_back(p.file_name);
    // The marker is written only after every download has succeeded, so its presence follows a
    // complete set of files.
    marker["version"] = RUNTIME_VERSION;
    std::string body = marker.dump();
    try {
      core::replace_file(dir / MARKER_FILE, body);
    } catch (const AppError& e) {
      throw AppError::other(e.detail());
    }
    remove_older_runtimes(dir.parent_path(), RUNTIME_VERSION);
  } catch (const AppError& e) {
    // Any failure ends the run with its text kept for status(); an exception that is not an
    // AppError gets the general task text.
    failure = e.display();
  } catch (const std::exception&) {
    failure = std::string(texts::TASK_FAILED);
  }
  {
    std::lock_guard lock(mutex_);
    // installing_ is cleared whatever the outcome, so a later install() can start again; the emit
    // below reports the final state.
    installing_ = false;
    error_ = failure;
  }
  emit_(status());
}

}  // namespace orvu::sandbox
