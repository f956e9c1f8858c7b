// The PDF object parser (qpdf) with our own text extraction: page count and page texts for
// PDFs read without the engine, and the page-image rule (does a text page also hold a picture
// or a drawing worth showing?).
//
// Thread safety: a PdfObjects belongs to one thread; separate instances may run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orvu::documents {

class PdfObjects {
 public:
  // Fails with Other "Failed to load PDF: {error}".
  explicit PdfObjects(const std::filesystem::path& path);
  ~PdfObjects();
  uint32_t page_count() const;
  // Text of page index (0-based), lines ended by "\n"; throws AppError when the page is unreadable.
  std::string page_text(uint32_t index) const;
  // Walks the page's objects in order: true at the first image, or at the 60th path or
  // shading, counting inside forms nested up to three deep.
  bool page_has_picture(uint32_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvu::documents
