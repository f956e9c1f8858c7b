/*
 * Turns the photo command arguments into calls on the staging and PDF code. Every path passes
 * resolve_staging_path first, so it must sit inside the application data folder. Staging checks
 * the folder and both output names before it writes anything. Assembling checks each rotation and
 * page path before any page is read.
 */
#include "documents/photo_commands.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "documents/photos.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

PhotoStageAnswer photo_stage_one(const PhotoStageArgs& args) {
  fs::path dir = resolve_staging_path(args.staging_dir);
  // Only checked and the result dropped: the page and thumbnail paths that stage_photo builds must
  // pass the guard too.
  resolve_staging_path((dir / (args.stem + ".jpg")).string());
  resolve_staging_path((dir / (args.stem + ".thumb.jpg")).string());
  PhotoStageResult r = stage_photo(dir, fs::path(args.src), args.stem);
  return PhotoStageAnswer{r.page_path, r.thumb_path, r.taken_at, r.width, r.height};
}

PhotoAssembleAnswer photo_assemble(const PhotoAssembleArgs& args) {
  if (args.pages.empty()) throw AppError::other(std::string(NO_PHOTOS));
  fs::path output = resolve_staging_path(args.output_path);
  std::vector<PhotoPage> pages;
  for (const auto& p : args.pages) {
    if (p.rotation != 0 && p.rotation != 90 && p.rotation != 180 && p.rotation != 270)
      throw AppError::other(fmt::format(INVALID_ROTATION, p.rotation));
    pages.push_back({resolve_staging_path(p.path), p.rotation});
  }
  PhotoAssembleResult r = write_photo_pdf(pages, output);
  return PhotoAssembleAnswer{r.page_count, r.file_size};
}

void photo_cleanup(const PhotoCleanupArgs& args) {
  fs::path dir = resolve_staging_path(args.staging_dir);
  bool inside = false;
  for (const auto& c : dir)
    if (c == STAGING_FOLDER) inside = true;
  if (!inside) throw AppError::other(std::string(REFUSE_CLEANUP));
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // A folder that is already gone, or whose status cannot be read, counts as cleaned up and is not
  // an error.
  if (ec || !fs::exists(st)) return;
  fs::remove_all(dir, ec);
  if (ec) throw AppError::io(ec);
}

}  // namespace orvu::documents
