#include "documents/attachment_commands.hpp"

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/converter.hpp"
#include "documents/files.hpp"
#include "documents/texts.hpp"
#include "documents/units.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// A name that could address anything but one entry of its own folder: the empty name and "."
// would name the folder above, NUL would cut the path short in every system call.
bool path_like(std::string_view s) {
  return s.empty() || s == "." || s.find("..") != std::string_view::npos ||
         s.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

void check_filename(const std::string& name) {
  if (path_like(name)) throw AppError::other(std::string(INVALID_FILENAME));
}

fs::path attachments_root() {
  return core::app_data_dir() / ATTACHMENTS_FOLDER;
}

bool within(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q)
    if (q == p.end() || *q != *b) return false;
  return true;
}

}  // namespace

fs::path attachment_dir(const std::string& session_id, const std::string& id) {
  fs::path root = attachments_root();
  if (path_like(session_id) || path_like(id)) throw AppError::other(std::string(INVALID_IDS));
  fs::path dir = root / session_id / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io(ec);
  return dir;
}

AttachmentInfo attachment_save(const AttachmentSaveArgs& a) {
  check_filename(a.filename);
  auto bytes = core::base64_decode(a.data_base64);
  if (!bytes) throw AppError::other(fmt::format(INVALID_BASE64, "not standard padded base64"));
  fs::path file = attachment_dir(a.session_id, a.id) / a.filename;
  write_file_atomic(file, *bytes);
  log::info(TARGET_ATTACHMENTS, LOG_SAVE, a.session_id, a.id, a.filename, bytes->size());
  return {path_text(file), bytes->size()};
}

AttachmentInfo attachment_register(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  fs::path file = attachment_dir(a.session_id, a.id) / a.filename;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    if (!fs::exists(file, ec)) throw AppError::other(std::string(REGISTER_MISSING));
    size = 0;
  }
  log::info(TARGET_ATTACHMENTS, LOG_REGISTER, a.session_id, a.id, a.filename, size);
  return {path_text(file), size};
}

AttachmentData attachment_read_base64(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  fs::path file = attachment_dir(a.session_id, a.id) / a.filename;
  return {core::base64_encode(read_file(file))};
}

AttachmentData attachment_read_relative(const AttachmentReadRelativeArgs& a) {
  const std::string& rel = a.relative_path;
  if (rel.find("..") != std::string::npos || (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) ||
      rel.find('\0') != std::string::npos)
    throw AppError::other(std::string(INVALID_RELATIVE));
  fs::path dir = attachment_dir(a.session_id, a.id);
  fs::path target = dir / rel;
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (ec || !fs::exists(st)) throw AppError::not_found(fmt::format(ARTIFACT_NOT_FOUND, rel));
  fs::path cdir = fs::canonical(dir, ec);
  if (ec) throw AppError::io(ec);
  fs::path ctarget = fs::canonical(target, ec);
  if (ec) throw AppError::io(ec);
  if (!within(ctarget, cdir)) throw AppError::other(std::string(PATH_ESCAPES));
  return {core::base64_encode(read_file(ctarget))};
}

AttachmentExtract attachment_extract(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  fs::path dir = attachment_dir(a.session_id, a.id);
  fs::path source = dir / a.filename;
  std::error_code ec;
  if (!fs::exists(source, ec))
    throw AppError::other(fmt::format(EXTRACT_MISSING, path_text(source)));
  std::string label = lower_extension(source);
  log::info(TARGET_ATTACHMENTS, LOG_EXTRACT_START, a.session_id, a.id, label);
  Conversion c = run_mineru(source, label);
  fs::path md = dir / EXTRACTED_MD;
  write_file_atomic(md, c.text.text);
  fs::path images = dir / "images";
  fs::create_directories(images, ec);
  if (ec) throw AppError::io(ec);
  std::vector<std::string> names;
  for (const auto& img : c.text.images) {
    fs::path from(img.path);
    std::string name = from.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) name = "image.png";
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
      continue;
    fs::path to = images / name;
    std::error_code copy_ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      log::warn(TARGET_ATTACHMENTS, LOG_EXTRACT_COPY_FAILED, img.path, path_text(to),
                copy_ec.message());
      continue;
    }
    names.push_back(name);
  }
  auto chars = static_cast<uint32_t>(std::min<size_t>(c.text.text.size(), UINT32_MAX));
  auto pages = static_cast<uint32_t>(std::min<uint64_t>(c.text.pages, UINT32_MAX));
  log::info(TARGET_ATTACHMENTS, LOG_EXTRACT_DONE, a.session_id, a.id, chars, names.size(), pages);
  return {path_text(md), std::move(names), chars, pages};
}

void attachment_delete(const AttachmentDeleteArgs& a) {
  fs::path root = attachments_root();
  if (path_like(a.session_id) || path_like(a.id)) throw AppError::other(std::string(INVALID_ID));
  fs::path session = root / a.session_id;
  fs::path dir = session / a.id;
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return;
  // Never through a link: the folder removed is this attachment's and nothing else.
  if (fs::is_symlink(fs::symlink_status(session, ec)) || fs::is_symlink(st))
    throw AppError::other(std::string(PATH_ESCAPES));
  fs::remove_all(dir, ec);
  if (ec) throw AppError::io(ec);
  log::info(TARGET_ATTACHMENTS, LOG_DELETE, a.session_id, a.id);
}

}  // namespace orvu::documents
