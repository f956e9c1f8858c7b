// libFuzzer target over the document unit reader: the first byte picks the format, the rest is
// the file. PDFs go through the object parser (the engine module is poppler's own code), and
// pictures through the decoders behind render_doc_image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "core/log.hpp"
#include "documents/engine.hpp"
#include "documents/image.hpp"
#include "documents/units.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    orvu::log::init("off");
    orvu::documents::set_engine_folders_for_testing({});
    char tmpl[] = "/tmp/orvu-fuzz-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  if (size < 1) return 0;
  static const char* const kinds[] = {"pdf", "docx", "pptx", "xlsx", "xls", "XLSX", "txt", "img"};
  std::string kind = kinds[data[0] % 8];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (kind == "img") {
    try {
      auto format = orvu::documents::sniff_image(body);
      if (format != orvu::documents::ImageFormat::Unknown)
        orvu::documents::decode_image(body, format);
    } catch (const orvu::documents::ImageError&) {
    }
    return 0;
  }
  fs::path file = dir / ("input." + kind);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
  try {
    orvu::documents::read_doc_units(file, std::nullopt, std::nullopt);
  } catch (const orvu::AppError&) {
  }
  return 0;
}
