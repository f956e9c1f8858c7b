/*
 * Serves the page's file-system operations: fs_invoke reads each operation's arguments into small
 * option records, resolves the path through an optional base folder and the path scope, and runs
 * the call with POSIX or std::filesystem functions. Files from open and line readers from
 * read_text_file_lines live in a process-wide table under numeric resource ids; write and
 * read_text_file_lines_next find them by id, and close_fs_resource removes them. Each table access
 * holds the table's mutex for its whole callback, so resource calls run one at a time. Failures
 * are thrown as AppError.
 */
#include "shell/plugins/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "shell/plugins/internal/args.hpp"
#include "shell/plugins/path.hpp"

namespace orvu::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// baseDir is an integer that scoped_path casts to BaseDirectory.
struct BaseOptions {
  std::optional<int> baseDir;
  static constexpr std::string_view record_name = "FsOptions";
  static constexpr auto fields() {
    return std::tuple{orvu::json::optional("baseDir", &BaseOptions::baseDir)};
  }
};

struct PathArgs {
  std::string path;
  std::optional<json> options;
  static constexpr std::string_view record_name = "PathArgs";
  static constexpr auto fields() {
    return std::tuple{orvu::json::required("path", &PathArgs::path),
                      orvu::json::optional("options", &PathArgs::options)};
  }
};

struct MkdirOptions {
  bool recursive = false;
  std::optional<uint32_t> mode;
  static constexpr std::string_view record_name = "MkdirOptions";
  static constexpr auto fields() {
    return std::tuple{orvu::json::optional("recursive", &MkdirOptions::recursive),
                      orvu::json::optional("mode", &MkdirOptions::mode)};
  }
};

struct WriteOptions {
  bool append = false;
  // create defaults to true, so write_file makes a missing file unless told not to; createNew
  // overrides it.
  bool create = true;
  bool createNew = false;
  std::optional<uint32_t> mode;
  static constexpr std::string_view record_name = "WriteFileOptions";
  static constexpr auto fields() {
    using R = WriteOptions;
    return std::tuple{
        orvu::json::optional("append", &R::append), orvu::json::optional("create", &R::create),
        orvu::json::optional("createNew", &R::createNew), orvu::json::optional("mode", &R::mode)};
  }
};

// Every flag defaults to false: an open with no options is read-only and needs the file to exist.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool createNew = false;
  std::optional<uint32_t> mode;
  static constexpr std::string_view record_name = "OpenOptions";
  static constexpr auto fields() {
    using R = OpenOptions;
    return std::tuple{orvu::json::optional("read", &R::read),
                      orvu::json::optional("write", &R::write),
                      orvu::json::optional("append", &R::append),
                      orvu::json::optional("truncate", &R::truncate),
                      orvu::json::optional("create", &R::create),
                      orvu::json::optional("createNew", &R::createNew),
                      orvu::json::optional("mode", &R::mode)};
  }
};

struct RidArgs {
  uint64_t rid = 0;
  static constexpr std::string_view record_name = "RidArgs";
  static constexpr auto fields() { return std::tuple{orvu::json::required("rid", &RidArgs::rid)}; }
};

// An open file of the page, or a line reader.
struct FileResource {
  int fd = -1;
  bool writable = false;
};
struct LineResource {
  std::unique_ptr<std::ifstream> in;
};
using Resource = std::variant<FileResource, LineResource>;

// Ids start at 1 and only grow, so a closed id is never handed out again while the process runs.
class Resources {
 public:
  uint64_t add(Resource r) {
    std::lock_guard lock(mutex_);
    uint64_t rid = next_++;
    table_.emplace(rid, std::move(r));
    return rid;
  }
  template <class F>
  auto with(uint64_t rid, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(rid);
    if (it == table_.end()) throw AppError::other(fmt::format("unknown resource id {}", rid));
    // f runs with the lock held, so a slow read or write delays every other resource call, and f
    // must not call back into this table or the non-recursive mutex deadlocks.
    return f(it->second);
  }
  bool close(uint64_t rid) {
    Resource r;
    {
      std::lock_guard lock(mutex_);
      auto it = table_.find(rid);
      if (it == table_.end()) return false;
      // The entry is moved out and the lock released before the descriptor is closed; a
      // LineResource's stream closes when r goes out of scope.
      r = std::move(it->second);
      table_.erase(it);
    }
    if (auto* f = std::get_if<FileResource>(&r); f && f->fd >= 0) ::close(f->fd);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, Resource> table_;
  uint64_t next_ = 1;
};

Resources& resources() {
  static Resources r;
  return r;
}

// The path after the optional base folder, checked against the scope.
fs::path scoped_path(const context::PathScope& scope, const std::string& path,
                     const std::optional<json>& options) {
  // baseDir is honoured only when options is an object; the joined path, not the raw one, is what
  // the scope check sees, and a base folder that cannot be resolved fails as "unknown path".
  std::string full = path;
  if (options && options->is_object() && options->contains("baseDir")) {
    auto base = read_args<BaseOptions>("fs", *options);
    if (base.baseDir) {
      auto dir = base_directory(static_cast<BaseDirectory>(*base.baseDir));
      if (!dir) throw AppError::other("unknown path");
      full = join_paths({*dir, path});
    }
  }
  return check_fs_path(scope, full);
}

// The page sends bytes as a list of numbers or as text.
std::string data_bytes(const json& data) {
  // Text is taken byte for byte; an array must hold only integers 0..255, so [104, 105] gives "hi"
  // while [256] or [1.5] is refused.
  if (data.is_string()) return data.get<std::string>();
  if (!data.is_array()) throw AppError::other("invalid data: expected bytes or text");
  std::string out;
  out.reserve(data.size());
  for (const auto& b : data) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
      throw AppError::other("invalid data: expected bytes or text");
    out.push_back(char(b.get<int64_t>()));
  }
  return out;
}

json bytes_json(const std::string& bytes) {
  json out = json::array();
  // Each byte is read as unsigned char, so the numbers stay in 0..255.
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

void write_file(const fs::path& p, std::string_view data, const WriteOptions& o) {
  // Without append the file is truncated; createNew adds O_EXCL so an existing file fails, and
  // with create false a missing file fails with the errno of open.
  int flags = O_WRONLY | O_CLOEXEC;
  if (o.append)
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  if (o.createNew)
    flags |= O_CREAT | O_EXCL;
  else if (o.create)
    flags |= O_CREAT;
  // The mode takes effect only when the file is created, and the process umask still narrows it.
  core::Fd fd(::open(p.c_str(), flags, o.mode.value_or(0644)));
  if (!fd) throw AppError::io_errno(errno);
  core::write_all(fd.get(), data);
  fd.close_checked();
}

double ms(const struct timespec& t) {
  // Example: 2 s and 500000 ns give 2000.5 ms.
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

json stat_json(const fs::path& p) {
  struct stat st {};
  // stat follows links, so the fields describe the target and a dangling link fails here; lstat
  // serves only isSymlink.
  if (::stat(p.c_str(), &st) != 0) throw AppError::io_errno(errno);
  struct stat lst {};
  bool is_link = ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  // readonly looks only at the owner's write bit; birthtime and fileAttributes are always null.
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", is_link},
          {"size", uint64_t(st.st_size)},
          {"mtime", ms(st.st_mtim)},
          {"atime", ms(st.st_atim)},
          {"birthtime", nullptr},
          {"readonly", (st.st_mode & S_IWUSR) == 0},
          {"fileAttributes", nullptr},
          {"dev", uint64_t(st.st_dev)},
          {"ino", uint64_t(st.st_ino)},
          {"mode", uint32_t(st.st_mode)},
          {"nlink", uint64_t(st.st_nlink)},
          {"uid", uint32_t(st.st_uid)},
          {"gid", uint32_t(st.st_gid)},
          {"rdev", uint64_t(st.st_rdev)},
          {"blksize", uint64_t(st.st_blksize)},
          {"blocks", uint64_t(st.st_blocks)}};
}

template <class O>
O options_of(const PathArgs& a) {
  // Missing or null options yield the record's defaults.
  if (!a.options || a.options->is_null()) return O{};
  return read_args<O>("fs", *a.options);
}

}  // namespace

std::string forbidden_path_text(std::string_view path) {
  return fmt::format("forbidden path: {}", path);
}

context::PathScope fs_scope(const fs::path& app_data) {
  std::vector<std::string> allow, deny;
  if (const context::Scope* s = context::app_context().access.global_scope("fs")) {
    for (const auto& v : s->allow) allow.push_back(v.path);
    for (const auto& v : s->deny) deny.push_back(v.path);
  }
  return context::PathScope(std::move(allow), std::move(deny), app_data);
}

fs::path check_fs_path(const context::PathScope& scope, std::string_view path) {
  fs::path p(path);
  if (!scope.allows(p)) throw AppError::other(forbidden_path_text(path));
  return *context::normalize_absolute(p);
}

bool close_fs_resource(uint64_t rid) {
  return resources().close(rid);
}

json fs_invoke(std::string_view op, const json& args, const context::PathScope& scope) {
  if (op == "write") {
    // write works on a resource id, not a path, so no scope check runs here; the resource must be
    // a FileResource opened for writing.
    uint64_t rid = read_args<RidArgs>(op, args).rid;
    if (!args.contains("data"))
      throw AppError::other("invalid args for `write`: missing field `data`");
    std::string data = data_bytes(args["data"]);
    return resources().with(rid, [&](Resource& r) -> json {
      auto* f = std::get_if<FileResource>(&r);
      if (f == nullptr || !f->writable)
        throw AppError::other("the resource is not open for writing");
      core::write_all(f->fd, data);
      // The answer is the number of bytes written.
      return data.size();
    });
  }
  if (op == "read_text_file_lines_next") {
    uint64_t rid = read_args<RidArgs>(op, args).rid;
    json out = resources().with(rid, [&](Resource& r) -> json {
      auto* l = std::get_if<LineResource>(&r);
      if (l == nullptr) throw AppError::other("the resource is not a line reader");
      std::string line;
      if (!std::getline(*l->in, line)) return {{"line", nullptr}, {"done", true}};
      // A trailing carriage return is dropped, so CRLF files read like LF ones.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {{"line", core::utf8_lossy(line)}, {"done", false}};
    });
    // After done the reader is closed, so another call with this id throws "unknown resource id".
    if (out["done"].get<bool>()) resources().close(rid);
    return out;
  }

  // Every remaining operation takes a path and passes the scope check before any file is touched.
  auto a = read_args<PathArgs>(op, args);
  fs::path p = scoped_path(scope, a.path, a.options);
  std::error_code ec;
  // Errors from exists land in ec and answer false.
  if (op == "exists") return fs::exists(p, ec);
  if (op == "mkdir") {
    auto o = options_of<MkdirOptions>(a);
    bool made = o.recursive ? fs::create_directories(p, ec) : fs::create_directory(p, ec);
    if (ec) throw AppError::io(ec);
    // A non-recursive mkdir of an existing folder fails with file_exists, while a recursive one
    // succeeds quietly.
    if (!made && !o.recursive) throw AppError::io(std::make_error_code(std::errc::file_exists));
    // The mode is applied after creation and, with recursive, only to the last folder of the path.
    if (o.mode) fs::permissions(p, fs::perms(*o.mode), ec);
    return nullptr;
  }
  if (op == "read_dir") {
    json out = json::array();
    // The loop stops at the first iteration error and throws it; the per-entry type checks use
    // their own code, so a failed check reads as false without ending the listing.
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      out.push_back({{"name", core::utf8_lossy(it->path().filename().string())},
                     {"isDirectory", it->is_directory(e2)},
                     {"isFile", it->is_regular_file(e2)},
                     {"isSymlink", it->is_symlink(e2)}});
    }
    if (ec) throw AppError::io(ec);
    return out;
  }
  if (op == "read_file") return bytes_json(core::read_file(p));
  if (op == "read_text_file") return core::utf8_lossy(core::read_file(p));
  if (op == "read_text_file_lines") {
    // Binary mode keeps line endings as they are in the file, which is why next strips a trailing
    // carriage return itself.
    auto in = std::make_unique<std::ifstream>(p, std::ios::binary);
    if (!*in) throw AppError::io_errno(errno);
    return resources().add(LineResource{std::move(in)});
  }
  if (op == "stat") return stat_json(p);
  if (op == "write_file" || op == "write_text_file") {
    if (!args.contains("data"))
      throw AppError::other(fmt::format("invalid args for `{}`: missing field `data`", op));
    const json& data = args["data"];
    // write_text_file insists on a string, while write_file accepts text or a byte array.
    if (op == "write_text_file" && !data.is_string())
      throw AppError::other("invalid data: expected text");
    write_file(p, data_bytes(data), options_of<WriteOptions>(a));
    return nullptr;
  }
  if (op == "open") {
    auto o = options_of<OpenOptions>(a);
    // append alone counts as writing, so such a resource is marked writable.
    bool writing = o.write || o.append;
    int flags = O_CLOEXEC;
    // Example: read plus append gives O_RDWR with O_APPEND; no flags at all give O_RDONLY.
    flags |= (o.read && writing) ? O_RDWR : (writing ? O_WRONLY : O_RDONLY);
    if (o.append) flags |= O_APPEND;
    if (o.truncate) flags |= O_TRUNC;
    if (o.createNew)
      flags |= O_CREAT | O_EXCL;
    else if (o.create)
      flags |= O_CREAT;
    int fd = ::open(p.c_str(), flags, o.mode.value_or(0644));
    if (fd < 0) throw AppError::io_errno(errno);
    // From here the descriptor belongs to the table and is closed only through Resources::close.
    return resources().add(FileResource{fd, writing});
  }
  throw AppError::other(fmt::format("unknown file-system operation: {}", op));
}

}  // namespace orvu::shell::plugins
