// The PDF engine: our module liborvu_pdf_engine.so, loaded at run time from the program's
// folder (else the build's output folder, else the system's library search). When it is missing
// the callers read PDF text with the object parser (pdf_parser.hpp) and page pictures fail.
//
// Thread safety: one process-wide gate serialises every engine use. An EngineSession holds the
// gate from binding to release; its documents must not outlive it or leave its thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "documents/image.hpp"

namespace orvu::documents {

struct EngineApi;

class EngineDoc;

class EngineSession {
 public:
  // Locks the gate and binds the module. On a failed binding the gate is let go again and
  // error holds "pdfium unavailable: …".
  static std::unique_ptr<EngineSession> bind(std::string& error);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Fails with Other "Failed to load PDF: {error}".
  EngineDoc open(const std::filesystem::path& path);

 private:
  EngineSession(std::unique_lock<std::mutex> gate, void* handle, std::unique_ptr<EngineApi> api);
  std::unique_lock<std::mutex> gate_;
  void* handle_;
  std::unique_ptr<EngineApi> api_;
};

class EngineDoc {
 public:
  EngineDoc(EngineDoc&& other) noexcept;
  ~EngineDoc();
  uint32_t page_count() const;
  // Throws Other "Page {n} unavailable: {error}" (n 1-based as the caller asked, given as shown).
  void page_size(uint32_t index, uint64_t shown_page, double& width, double& height) const;
  // The page's text; none when it cannot be read.
  std::optional<std::string> page_text(uint32_t index) const;
  // The whole page at exactly width pixels, height by its aspect; refuses sizes past the limits
  // with Other "Render failed: {error}".
  Image render(uint32_t index, uint64_t shown_page, uint32_t width) const;

 private:
  friend class EngineSession;
  EngineDoc(const EngineApi* api, void* doc) : api_(api), doc_(doc) {}
  const EngineApi* api_;
  void* doc_;
};

// Where the module is looked for, decided once per process at the first use.
std::optional<std::filesystem::path> engine_folder();
// Tests: decide again from these folders (empty: nothing found, and no system search).
void set_engine_folders_for_testing(std::vector<std::filesystem::path> folders);

}  // namespace orvu::documents
