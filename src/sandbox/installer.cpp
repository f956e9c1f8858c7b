#include "sandbox/installer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "sandbox/texts.hpp"
#include "shell/shell.hpp"

namespace orvu::sandbox {

namespace {

constexpr long CONNECT_TIMEOUT_S = 20;
constexpr long REQUEST_TIMEOUT_S = 600;
constexpr std::uint64_t EVENT_EVERY = 1'000'000;

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Digest new_digest() {
  Digest ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    ORVU_FATAL("SHA-256 is not available");
  return ctx;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(HEX[out[i] >> 4]);
    text.push_back(HEX[out[i] & 15]);
  }
  return text;
}

// The digest and size of a file, or nothing when it cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> file_digest(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Digest ctx = new_digest();
  std::uint64_t size = 0;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0) {
      EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
      size += static_cast<std::uint64_t>(n);
    }
  }
  if (in.bad()) return std::nullopt;
  return std::pair{hex_digest(ctx.get()), size};
}

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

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
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string io_text(int err) {
  return AppError::io_errno(err).detail();
}

// One download's transfer state, reached from libcurl's callbacks.
struct Transfer {
  std::function<void(std::uint64_t)> counted;
  std::filesystem::path part;
  int fd = -1;
  long status = 0;
  bool refused_status = false;
  int write_errno = 0;
  Digest digest = new_digest();
  std::uint64_t since_event = 0;
  std::function<void()> progress;

  bool open_part() {
    if (fd >= 0) return true;
    fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) write_errno = errno;
    return fd >= 0;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every response of a redirection chain starts a block; the last one's status counts.
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    long status = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
         ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    t->status = status;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    if (t->status >= 400 && t->status <= 599) {
      t->refused_status = true;
      return 0;
    }
    if (!t->open_part()) return 0;
    EVP_DigestUpdate(t->digest.get(), data, n);
    for (size_t done = 0; done < n;) {
      ssize_t w = write(t->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->write_errno = errno ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    t->counted(n);
    t->since_event += n;
    if (t->since_event > EVENT_EVERY) {
      t->since_event = 0;
      t->progress();
    }
  } catch (...) {
    return 0;
  }
  return n;
}

}  // namespace

std::vector<PackageFile> resolve_lock_packages(const nlohmann::json& lock) {
  auto packages = lock.is_object() ? lock.find("packages") : lock.end();
  if (!lock.is_object() || packages == lock.end() || !packages->is_object())
    throw AppError::other(std::string(texts::LOCK_NO_PACKAGES));
  std::vector<std::string> stack(ROOT_PACKAGES.begin(), ROOT_PACKAGES.end());
  std::vector<std::string> seen;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    auto entry = packages->find(name);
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
    std::transform(file.sha256.begin(), file.sha256.end(), file.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_runtime_file_name(file.file_name) || file.sha256.size() != 64)
      throw AppError::other(fmt::format(texts::LOCK_ENTRY_UNUSABLE, name));
    files.push_back(std::move(file));
  }
  return files;
}

void remove_older_runtimes(const std::filesystem::path& parent, std::string_view current) {
  std::optional<std::vector<std::uint64_t>> mine = version_numbers(current);
  if (!mine || is_link(parent)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::optional<std::vector<std::uint64_t>> theirs =
        version_numbers(it->path().filename().string());
    if (!theirs || !(*theirs < *mine)) continue;
    std::error_code kind_ec;
    std::filesystem::file_status status = it->symlink_status(kind_ec);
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
          shell->emit(texts::RUNTIME_EVENT, nlohmann::json::parse(json::write(status).dump()));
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
  if (installed_now()) return status();
  {
    std::lock_guard lock(mutex_);
    if (installing_) {
      // fall through to the status below, outside the lock
    } else {
      error_.reset();
      done_bytes_ = 0;
      installing_ = true;
      core::Runtime::instance().post([this] { run_install(); });
    }
  }
  return status();
}

void RuntimeInstaller::add_done(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  done_bytes_ += bytes;
}

void RuntimeInstaller::download(void* handle, std::string_view name, std::string_view digest) {
  if (!is_runtime_file_name(name))
    throw AppError::other(fmt::format(texts::NOT_RUNTIME_FILE, name));
  std::filesystem::path dir = runtime_dir_();
  std::filesystem::path target = dir / name;
  if (auto present = file_digest(target); present && present->first == digest) {
    add_done(present->second);
    return;
  }

  Transfer t;
  t.counted = [this](std::uint64_t n) { add_done(n); };
  t.progress = [this] { emit_(status()); };
  t.part = dir / (std::string(name) + ".part");
  CURL* curl = static_cast<CURL*>(handle);
  std::string url = source_.base + std::string(name);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  auto client_text = [&] {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  };
  auto close_part = [&] {
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
  };
  if (t.refused_status || (rc == CURLE_OK && t.status >= 400 && t.status <= 599)) {
    close_part();
    throw AppError::other(
        fmt::format(texts::DOWNLOAD_FAILED, name, fmt::format(texts::HTTP_STATUS, t.status)));
  }
  if (t.write_errno != 0) {
    close_part();
    throw AppError::other(io_text(t.write_errno));
  }
  if (rc != CURLE_OK) {
    close_part();
    if (t.status == 0)
      throw AppError::other(fmt::format(texts::DOWNLOAD_FAILED, name, client_text()));
    throw AppError::other(fmt::format(texts::DOWNLOAD_BROKE_OFF, name, client_text()));
  }
  if (!t.open_part()) throw AppError::other(io_text(t.write_errno));  // an empty body
  if (fsync(t.fd) != 0) {
    int e = errno;
    close_part();
    throw AppError::other(io_text(e));
  }
  close_part();
  if (hex_digest(t.digest.get()) != digest) {
    std::error_code ec;
    std::filesystem::remove(t.part, ec);
    throw AppError::other(fmt::format(texts::HASH_MISMATCH, name));
  }
  std::error_code ec;
  std::filesystem::rename(t.part, target, ec);
  if (ec) throw AppError::other(AppError::io(ec).detail());
}

void RuntimeInstaller::run_install() {
  std::optional<std::string> failure;
  try {
    std::filesystem::path dir = runtime_dir_();
    for (const std::filesystem::path& p : {dir.parent_path(), dir}) {
      if (is_link(p)) throw AppError::other(fmt::format(texts::RUNTIME_THROUGH_LINK, p.string()));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw AppError::other(AppError::io(ec).detail());

    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw AppError::other(std::string(texts::NO_HTTP_CLIENT));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");

    download(c, source_.files[0].name, source_.files[0].sha256);
    std::ifstream in(dir / LOCK_FILE, std::ios::binary);
    if (!in) throw AppError::other(io_text(errno ? errno : ENOENT));
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::json lock;
    try {
      lock = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
      throw AppError::other(e.what());
    }
    std::vector<PackageFile> packages = resolve_lock_packages(lock);
    for (size_t i = 1; i < source_.files.size(); ++i)
      download(c, source_.files[i].name, source_.files[i].sha256);
    for (const PackageFile& p : packages) download(c, p.file_name, p.sha256);

    nlohmann::ordered_json marker;
    marker["files"] = nlohmann::ordered_json::array();
    for (const RuntimeFile& f : source_.files) marker["files"].push_back(f.name);
    for (const PackageFile& p : packages) marker["files"].push_back(p.file_name);
    marker["version"] = RUNTIME_VERSION;
    std::string body = marker.dump();
    std::filesystem::path temp = dir / (std::string(MARKER_FILE) + ".part");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << body;
      out.flush();
      if (!out) throw AppError::other(io_text(errno ? errno : EIO));
    }
    std::filesystem::rename(temp, dir / MARKER_FILE, ec);
    if (ec) throw AppError::other(AppError::io(ec).detail());
    remove_older_runtimes(dir.parent_path(), RUNTIME_VERSION);
  } catch (const AppError& e) {
    failure = e.display();
  } catch (const std::exception&) {
    failure = std::string(texts::TASK_FAILED);
  }
  {
    std::lock_guard lock(mutex_);
    installing_ = false;
    error_ = failure;
  }
  emit_(status());
}

}  // namespace orvu::sandbox
