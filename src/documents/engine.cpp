/*
 * Hands out EngineSessions, each owning one engine host process, from a process-wide pool that
 * allows at most four busy hosts; callers past that wait. bind reuses a reusable idle host if
 * there is one and otherwise starts a new one with the current limits. The engine folder is
 * decided once, from beside the executable and then a build-time folder, and cached; bind derives
 * the module and host paths from it. Dropping a session returns its host to an idle list of at
 * most two, provided its limits still match and it is reusable. EngineDoc sends open, size, text,
 * render and close requests through the session's host and turns engine stops and failures into
 * AppError.
 */
#include "documents/engine.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "documents/engine/engine_abi.h"
#include "documents/internal/engine_host.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

using internal::EngineHost;
using internal::EngineStopped;

namespace {

// Largest width or height, in pixels, that render accepts.
constexpr uint32_t MAX_SIDE = 65535;
// Each host may take its memory limit: this bounds what PDFs cost together. A caller past it
// waits for a host, which its limits bound in turn.
constexpr unsigned MAX_HOSTS = 4;
// Kept running between sessions, so that a page costs a request and not a process start.
constexpr size_t MAX_IDLE_HOSTS = 2;

// busy counts sessions currently holding a host, including hosts still starting; idle hosts are
// not counted. limits are given to new hosts and compared when a host is returned.
struct Pool {
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<EngineHost>> idle;
  unsigned busy = 0;
  EngineLimits limits;
};
Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: the process ends with _exit
  return *p;
}

// decided is set after the first search. system_search turns false only when the testing setter
// gets an empty list.
struct Location {
  std::mutex mutex;
  bool decided = false;
  bool system_search = true;
  std::optional<fs::path> folder;
};
Location& location() {
  static Location l;
  return l;
}

// Search order: first the folder of the running executable, read from /proc/self/exe, then the
// build-time engine folder when one is defined.
std::vector<fs::path> default_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path());
#ifdef ORVU_PDF_ENGINE_DIR
  out.emplace_back(ORVU_PDF_ENGINE_DIR);
#endif
  return out;
}

// Picks the first folder that holds the engine file as a regular file, or none. decided becomes
// true either way, so the search is not repeated.
void decide(Location& l, const std::vector<fs::path>& folders) {
  l.folder.reset();
  for (const auto& f : folders) {
    std::error_code ec;
    if (fs::is_regular_file(f / ORVU_PDF_ENGINE_FILE, ec)) {
      l.folder = f;
      break;
    }
  }
  l.decided = true;
}

}  // namespace

// The first call searches the default folders; every later call returns the cached answer.
std::optional<fs::path> engine_folder() {
  Location& l = location();
  std::lock_guard lock(l.mutex);
  if (!l.decided) decide(l, default_folders());
  return l.folder;
}

// A non-empty list decides from that list, with the system search still allowed when nothing
// matched. An empty list clears the folder and forbids the system search, so bind then fails with
// "not found".
void set_engine_folders_for_testing(std::vector<fs::path> folders) {
  Location& l = location();
  std::lock_guard lock(l.mutex);
  decide(l, folders);
  l.system_search = !folders.empty();
}

EngineLimits engine_limits() {
  std::lock_guard lock(pool().mutex);
  return pool().limits;
}

// old is declared before the lock, so the idle hosts swapped into it are destroyed after the lock
// is released. Busy hosts with the old limits are dropped when they come back, because their
// limits no longer match.
void set_engine_limits_for_testing(const EngineLimits& limits) {
  std::vector<std::unique_ptr<EngineHost>> old;
  std::lock_guard lock(pool().mutex);
  pool().limits = limits;
  old.swap(pool().idle);
}

unsigned engine_hosts_in_use() {
  std::lock_guard lock(pool().mutex);
  return pool().busy;
}

std::unique_ptr<EngineSession> EngineSession::bind(std::string& error) {
  auto folder = engine_folder();
  bool system_search;
  {
    std::lock_guard lock(location().mutex);
    system_search = location().system_search;
  }
  auto fail = [&](const std::string& why) {
    error = folder ? fmt::format(ENGINE_UNAVAILABLE_IN, why, folder->string())
                   : fmt::format(ENGINE_UNAVAILABLE, why);
    return nullptr;
  };
  // Without a folder the module is just the file name, left to the system's library search, while
  // the host program is still looked for in the default folders.
  if (!folder && !system_search) return fail("the engine library was not found");
  std::string module = folder ? (*folder / ORVU_PDF_ENGINE_FILE).string() : ORVU_PDF_ENGINE_FILE;
  std::optional<fs::path> program;
  if (folder) {
    program = *folder / ORVU_PDF_HOST_FILE;
  } else {
    for (const auto& f : default_folders()) {
      std::error_code ec;
      if (fs::is_regular_file(f / ORVU_PDF_HOST_FILE, ec)) {
        program = f / ORVU_PDF_HOST_FILE;
        break;
      }
    }
  }
  std::error_code ec;
  if (!program || !fs::is_regular_file(*program, ec))
    return fail(fmt::format(ENGINE_HOST_MISSING, program ? program->string() : ORVU_PDF_HOST_FILE));

  Pool& p = pool();
  std::unique_ptr<EngineHost> host;
  EngineLimits limits;
  {
    std::unique_lock lock(p.mutex);
    // A caller counts itself as busy before picking or starting a host, so hosts that are still
    // starting count against the cap of four.
    p.freed.wait(lock, [&] { return p.busy < MAX_HOSTS; });
    ++p.busy;
    limits = p.limits;
    // Takes idle hosts from the back and discards any that are no longer reusable, until one
    // remains or the list is empty.
    while (!p.idle.empty() && !host) {
      host = std::move(p.idle.back());
      p.idle.pop_back();
      if (!host->reusable()) host.reset();
    }
  }
  // The host is started outside the lock. If starting fails, the busy slot is given back and one
  // waiter is woken.
  if (!host) {
    std::string why;
    host = EngineHost::start(*program, module, limits, why);
    if (!host) {
      {
        std::lock_guard lock(p.mutex);
        --p.busy;
      }
      p.freed.notify_one();
      return fail(why);
    }
  }
  return std::unique_ptr<EngineSession>(new EngineSession(std::move(host)));
}

EngineSession::EngineSession(std::unique_ptr<EngineHost> host) : host_(std::move(host)) {}

// The host is kept only when its limits match the current ones, fewer than two hosts are idle, and
// it is reusable. A kept host_ is moved out, so the reset below kills only a host that was not
// kept.
EngineSession::~EngineSession() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    --p.busy;
    const EngineLimits& now = p.limits;
    bool same = host_->limits().memory_bytes == now.memory_bytes &&
                host_->limits().cpu_seconds == now.cpu_seconds &&
                host_->limits().wall_seconds == now.wall_seconds;
    if (same && p.idle.size() < MAX_IDLE_HOSTS && host_->reusable())
      p.idle.push_back(std::move(host_));
  }
  p.freed.notify_one();
  host_.reset();  // a host not kept is killed here, outside the lock
}

// The path is sent as the request's payload together with its length; longer than
// ORVU_PDF_HOST_MAX_PATH, it is rejected before sending. The reply carries the document id in a
// and the page count in b.
EngineDoc EngineSession::open(const fs::path& path) {
  orvu_pdf_request q{};
  q.op = ORVU_PDF_OP_OPEN;
  std::string text = path.string();
  if (text.size() > ORVU_PDF_HOST_MAX_PATH)
    throw AppError::other(fmt::format(FAILED_TO_LOAD_PDF, "the path is too long"));
  q.length = static_cast<uint32_t>(text.size());
  EngineHost::Reply r;
  try {
    r = host_->call(q, text, nullptr, nullptr);
  } catch (const EngineStopped& e) {
    throw AppError::other(fmt::format(FAILED_TO_LOAD_PDF, e.text));
  }
  if (!r.ok) throw AppError::other(fmt::format(FAILED_TO_LOAD_PDF, r.error));
  // The engine interface counts pages in 16 bits.
  double count = std::clamp(r.b, 0.0, 65535.0);
  return EngineDoc(host_.get(), static_cast<uint32_t>(r.a), static_cast<uint32_t>(count));
}

// The source's host is cleared so that only one close request is ever sent for the document.
EngineDoc::EngineDoc(EngineDoc&& other) noexcept
    : host_(other.host_), id_(other.id_), count_(other.count_) {
  other.host_ = nullptr;
}

// A close that fails is ignored, and so is a host that has already stopped.
EngineDoc::~EngineDoc() {
  if (host_ == nullptr) return;
  orvu_pdf_request q{};
  q.op = ORVU_PDF_OP_CLOSE;
  q.doc = id_;
  try {
    host_->call(q, {}, nullptr, nullptr);
  } catch (const EngineStopped&) {
    // Nothing left to close.
  }
}

// The index is checked against the page count before any request is sent; shown_page appears only
// in the error text. The width comes from a and the height from b.
void EngineDoc::page_size(uint32_t index, uint64_t shown_page, double& width,
                          double& height) const {
  if (index >= page_count())
    throw AppError::other(fmt::format(PAGE_UNAVAILABLE, shown_page, "page index out of range"));
  orvu_pdf_request q{};
  q.op = ORVU_PDF_OP_SIZE;
  q.doc = id_;
  q.index = static_cast<int32_t>(index);
  EngineHost::Reply r;
  try {
    r = host_->call(q, {}, nullptr, nullptr);
  } catch (const EngineStopped& e) {
    throw AppError::other(fmt::format(PAGE_UNAVAILABLE, shown_page, e.text));
  }
  if (!r.ok) throw AppError::other(fmt::format(PAGE_UNAVAILABLE, shown_page, r.error));
  width = r.a;
  height = r.b;
}

// Returns nullopt when the engine reports a failure and throws only when the host has stopped; the
// page number in that message is index plus one.
std::optional<std::string> EngineDoc::page_text(uint32_t index) const {
  orvu_pdf_request q{};
  q.op = ORVU_PDF_OP_TEXT;
  q.doc = id_;
  q.index = static_cast<int32_t>(index);
  std::string text;
  EngineHost::Reply r;
  try {
    r = host_->call(q, {}, &text, nullptr);
  } catch (const EngineStopped& e) {
    throw AppError::other(fmt::format(PAGE_UNAVAILABLE, uint64_t(index) + 1, e.text));
  }
  if (!r.ok) return std::nullopt;
  return text;
}

// The height keeps the page's aspect ratio: a 612 x 792 pt page at width 1000 gives round(1294.1)
// = 1294. The negated tests also reject NaN sizes, and the height never drops below 1. Sides above
// MAX_SIDE, or width x height x 4 bytes above MAX_PIXEL_BYTES, are refused before the buffer is
// sized and the host fills it.
Image EngineDoc::render(uint32_t index, uint64_t shown_page, uint32_t width) const {
  double w_pt = 0, h_pt = 0;
  page_size(index, shown_page, w_pt, h_pt);
  if (width == 0) throw AppError::other(fmt::format(RENDER_FAILED, "a width of 0 pixels"));
  if (!(w_pt > 0) || !(h_pt > 0))
    throw AppError::other(fmt::format(RENDER_FAILED, "the page has no size"));
  double h = std::round(h_pt * (static_cast<double>(width) / w_pt));
  if (!(h >= 1)) h = 1;
  if (width > MAX_SIDE || h > MAX_SIDE || double(width) * h * 4 > double(MAX_PIXEL_BYTES))
    throw AppError::other(
        fmt::format(RENDER_FAILED, fmt::format("a {} x {} pixel picture is too large", width, h)));
  Image img;
  img.width = width;
  img.height = static_cast<uint32_t>(h);
  img.channels = 4;
  img.px.resize(size_t(img.width) * img.height * 4);
  orvu_pdf_request q{};
  q.op = ORVU_PDF_OP_RENDER;
  q.doc = id_;
  q.index = static_cast<int32_t>(index);
  q.width = static_cast<int32_t>(img.width);
  q.height = static_cast<int32_t>(img.height);
  EngineHost::Reply r;
  try {
    r = host_->call(q, {}, nullptr, &img.px);
  } catch (const EngineStopped& e) {
    throw AppError::other(fmt::format(RENDER_FAILED, e.text));
  }
  if (!r.ok) throw AppError::other(fmt::format(RENDER_FAILED, r.error));
  return img;
}

}  // namespace orvu::documents
