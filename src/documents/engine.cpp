#include "documents/engine.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "documents/engine/engine_abi.h"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

struct EngineApi {
  decltype(&orvu_pdf_abi_version) abi_version;
  decltype(&orvu_pdf_init) init;
  decltype(&orvu_pdf_destroy) destroy;
  decltype(&orvu_pdf_open) open;
  decltype(&orvu_pdf_close) close;
  decltype(&orvu_pdf_page_count) page_count;
  decltype(&orvu_pdf_page_size) page_size;
  decltype(&orvu_pdf_page_text) page_text;
  decltype(&orvu_pdf_render) render;
};

namespace {

constexpr uint32_t MAX_SIDE = 65535;
constexpr size_t ERR_LEN = 512;

std::mutex gate_mutex;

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

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

std::optional<fs::path> engine_folder() {
  Location& l = location();
  std::lock_guard lock(l.mutex);
  if (!l.decided) decide(l, default_folders());
  return l.folder;
}

void set_engine_folders_for_testing(std::vector<fs::path> folders) {
  Location& l = location();
  std::lock_guard lock(l.mutex);
  decide(l, folders);
  l.system_search = !folders.empty();
}

std::unique_ptr<EngineSession> EngineSession::bind(std::string& error) {
  std::unique_lock gate(gate_mutex);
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
  if (!folder && !system_search) return fail("the engine library was not found");
  std::string file = folder ? (*folder / ORVU_PDF_ENGINE_FILE).string() : ORVU_PDF_ENGINE_FILE;
  // Kept mapped after the last use: unloading poppler and fontconfig again and again is costly
  // and not something those libraries are built for.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(why ? why : "the engine library could not be loaded");
  }
  auto api = std::make_unique<EngineApi>();
  std::string missing;
  resolve(handle, "orvu_pdf_abi_version", api->abi_version, missing);
  resolve(handle, "orvu_pdf_init", api->init, missing);
  resolve(handle, "orvu_pdf_destroy", api->destroy, missing);
  resolve(handle, "orvu_pdf_open", api->open, missing);
  resolve(handle, "orvu_pdf_close", api->close, missing);
  resolve(handle, "orvu_pdf_page_count", api->page_count, missing);
  resolve(handle, "orvu_pdf_page_size", api->page_size, missing);
  resolve(handle, "orvu_pdf_page_text", api->page_text, missing);
  resolve(handle, "orvu_pdf_render", api->render, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return fail("missing function " + missing);
  }
  if (api->abi_version() != ORVU_PDF_ENGINE_ABI_VERSION) {
    dlclose(handle);
    return fail(fmt::format("engine interface {} where {} is needed", api->abi_version(),
                            ORVU_PDF_ENGINE_ABI_VERSION));
  }
  char err[ERR_LEN] = {0};
  if (api->init(err, sizeof err) != 0) {
    dlclose(handle);
    return fail(err);
  }
  return std::unique_ptr<EngineSession>(new EngineSession(std::move(gate), handle, std::move(api)));
}

EngineSession::EngineSession(std::unique_lock<std::mutex> gate, void* handle,
                             std::unique_ptr<EngineApi> api)
    : gate_(std::move(gate)), handle_(handle), api_(std::move(api)) {}

EngineSession::~EngineSession() {
  api_->destroy();
  dlclose(handle_);
}

EngineDoc EngineSession::open(const fs::path& path) {
  char err[ERR_LEN] = {0};
  orvu_pdf_doc* doc = api_->open(path.c_str(), err, sizeof err);
  if (doc == nullptr) throw AppError::other(fmt::format(FAILED_TO_LOAD_PDF, err));
  return EngineDoc(api_.get(), doc);
}

EngineDoc::EngineDoc(EngineDoc&& other) noexcept : api_(other.api_), doc_(other.doc_) {
  other.doc_ = nullptr;
}

EngineDoc::~EngineDoc() {
  if (doc_ != nullptr) api_->close(static_cast<orvu_pdf_doc*>(doc_));
}

uint32_t EngineDoc::page_count() const {
  int n = api_->page_count(static_cast<orvu_pdf_doc*>(doc_));
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void EngineDoc::page_size(uint32_t index, uint64_t shown_page, double& width,
                          double& height) const {
  char err[ERR_LEN] = {0};
  if (index >= page_count())
    throw AppError::other(fmt::format(PAGE_UNAVAILABLE, shown_page, "page index out of range"));
  if (api_->page_size(static_cast<orvu_pdf_doc*>(doc_), static_cast<int>(index), &width, &height,
                      err, sizeof err) != 0)
    throw AppError::other(fmt::format(PAGE_UNAVAILABLE, shown_page, err));
}

std::optional<std::string> EngineDoc::page_text(uint32_t index) const {
  std::string text;
  char err[ERR_LEN] = {0};
  auto sink = [](void* ctx, const char* utf8, size_t len) {
    static_cast<std::string*>(ctx)->assign(utf8, len);
  };
  if (api_->page_text(static_cast<orvu_pdf_doc*>(doc_), static_cast<int>(index), sink, &text, err,
                      sizeof err) != 0)
    return std::nullopt;
  return text;
}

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
  char err[ERR_LEN] = {0};
  if (api_->render(static_cast<orvu_pdf_doc*>(doc_), static_cast<int>(index),
                   static_cast<int>(img.width), static_cast<int>(img.height), img.px.data(), err,
                   sizeof err) != 0)
    throw AppError::other(fmt::format(RENDER_FAILED, err));
  return img;
}

}  // namespace orvu::documents
