// The PDF engine: our module liborvu_pdf_engine.so, run inside a host process of its own
// (orvu-pdf-engine-host, beside the module) with limits on memory, CPU and time, so that a
// hostile PDF costs one clear error and never the program. The module is looked for in the
// program's folder (else the build's output folder, else the system's library search); when it
// is missing the callers read PDF text with the object parser (pdf_parser.hpp) and page
// pictures fail.
//
// Thread safety: a small pool of hosts serves sessions in parallel, one session per host at a
// time; a host that failed is killed and a fresh one started for the next session. An
// EngineSession and its documents stay on one thread and its documents must not outlive it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/image.hpp"

namespace orvu::documents {

namespace internal {
class EngineHost;
}

class EngineDoc;

class EngineSession {
 public:
  // Takes a host from the pool (waiting while all are busy) or starts one. When none can run
  // or bind the module, error holds "pdfium unavailable: …".
  static std::unique_ptr<EngineSession> bind(std::string& error);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Fails with Other "Failed to load PDF: {error}".
  EngineDoc open(const std::filesystem::path& path);

 private:
  explicit EngineSession(std::unique_ptr<internal::EngineHost> host);
  std::unique_ptr<internal::EngineHost> host_;
};

class EngineDoc {
 public:
  EngineDoc(EngineDoc&& other) noexcept;
  ~EngineDoc();
  uint32_t page_count() const { return count_; }
  // Throws Other "Page {n} unavailable: {error}" (n 1-based as the caller asked, given as shown).
  void page_size(uint32_t index, uint64_t shown_page, double& width, double& height) const;
  // The page's text; none when it cannot be read. A stopped engine throws as page_size does.
  std::optional<std::string> page_text(uint32_t index) const;
  // The whole page at exactly width pixels, height by its aspect; refuses sizes past the limits
  // with Other "Render failed: {error}".
  Image render(uint32_t index, uint64_t shown_page, uint32_t width) const;

 private:
  friend class EngineSession;
  EngineDoc(internal::EngineHost* host, uint32_t id, uint32_t count)
      : host_(host), id_(id), count_(count) {}
  internal::EngineHost* host_;
  uint32_t id_;
  uint32_t count_;
};

// What one host may use: address space, CPU seconds and wall-clock seconds per request.
struct EngineLimits {
  uint64_t memory_bytes = 512ull << 20;
  uint32_t cpu_seconds = 6;
  uint32_t wall_seconds = 20;
};
EngineLimits engine_limits();
// Tests: other limits for hosts started from now on (idle hosts are let go).
void set_engine_limits_for_testing(const EngineLimits& limits);
// How many hosts serve a session right now.
unsigned engine_hosts_in_use();

// Where the module is looked for, decided once per process at the first use.
std::optional<std::filesystem::path> engine_folder();
// Tests: decide again from these folders (empty: nothing found, and no system search).
void set_engine_folders_for_testing(std::vector<std::filesystem::path> folders);

}  // namespace orvu::documents
