// Fuzz target: bundles from elsewhere unpacked into a staging folder. Whatever the archive holds,
// the unpacker either fails with AppError or writes regular files and folders only, all below
// the staging folder, within the byte bound; a file beside the staging folder is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "syncimport/bundle_unpack.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t LIMIT = 8u << 20;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/orvu-unpack-fuzz-XXXXXX";
    fs::path d = ::mkdtemp(pattern);
    std::ofstream(d / "sentinel") << "untouched";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = work_dir();
  const fs::path archive = dir / "bundle.zip";
  const fs::path staging = dir / "stage" / "import-x";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    orvu::syncimport::unpack_bundle(archive, staging, LIMIT);
  } catch (const orvu::AppError&) {
  }
  std::uint64_t total = 0;
  std::error_code ec;
  if (fs::exists(staging, ec)) {
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto type = it->symlink_status().type();
      if (type != fs::file_type::regular && type != fs::file_type::directory) std::abort();
      if (type == fs::file_type::regular) total += it->file_size();
    }
  }
  if (total > LIMIT) std::abort();
  // Nothing beside the staging folder: the folder holds only the archive, the sentinel and stage.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "bundle.zip" && name != "sentinel" && name != "stage") std::abort();
  }
  std::ifstream sentinel(dir / "sentinel");
  std::string text;
  sentinel >> text;
  if (text != "untouched") std::abort();
  fs::remove_all(dir / "stage", ec);
  return 0;
}
