/*
 * Serves the chat-attachment commands: saving, registering, reading, extracting and deleting files
 * kept in a per-attachment folder <root>/<session_id>/<id>. Each command first checks its names
 * with path_like, then opens that folder through core::open_below and works relative to the open
 * descriptor. Later steps therefore resolve names inside the folder that was opened. A symbolic
 * link met where a folder or file belongs ends in the PATH_ESCAPES error. The path text returned
 * to callers is rebuilt from the root and the ids.
 */
#include "documents/attachment_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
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
  // Examples: "a..b" and "x:y" are refused, as is any name holding "/" or "\"; "a.b" passes. The
  // length 4 puts the NUL into the searched set.
  return s.empty() || s == "." || s.find("..") != std::string_view::npos ||
         s.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

void check_filename(const std::string& name) {
  if (path_like(name)) throw AppError::other(std::string(INVALID_FILENAME));
}

fs::path attachments_root() {
  return core::app_data_dir() / ATTACHMENTS_FOLDER;
}

[[noreturn]] void escapes() {
  throw AppError::other(std::string(PATH_ESCAPES));
}

// The folder chat-attachments/<session_id>/<id>, made when missing. Links planted below
// chat-attachments are never followed: a link (or a file) where a folder belongs is refused.
struct AttachmentFolder {
  fs::path path;
  core::Fd fd;
};

AttachmentFolder attachment_folder(const std::string& session_id, const std::string& id) {
  if (path_like(session_id) || path_like(id)) throw AppError::other(std::string(INVALID_IDS));
  const std::array<std::string, 2> segments{session_id, id};
  // Walk::Create makes the session and id folders when they are missing, so saving into a new
  // attachment needs no earlier step.
  auto fd = core::open_below(attachments_root(), segments, core::Walk::Create);
  // Any failure of open_below, not only a link, is reported as PATH_ESCAPES.
  if (!fd) escapes();
  return {attachments_root() / session_id / id, std::move(*fd)};
}

// A regular file of the folder, opened without following a link.
core::Fd open_attached(int dir_fd, const std::string& name) {
  core::Fd fd = core::open_regular_at(dir_fd, name);
  if (!fd) {
    // ELOOP is taken as a link at the name; any other error keeps its errno.
    if (errno == ELOOP) escapes();
    throw AppError::io_errno(errno);
  }
  return fd;
}

}  // namespace

AttachmentInfo attachment_save(const AttachmentSaveArgs& a) {
  check_filename(a.filename);
  auto bytes = core::base64_decode(a.data_base64);
  // Decoding comes before the folder is made, so bad data leaves no new folder behind.
  if (!bytes) throw AppError::other(fmt::format(INVALID_BASE64, "not standard padded base64"));
  const AttachmentFolder dir = attachment_folder(a.session_id, a.id);
  core::replace_file_at(dir.fd.get(), a.filename, *bytes);
  log::info(TARGET_ATTACHMENTS, LOG_SAVE, a.session_id, a.id, a.filename, bytes->size());
  // The reported size is the decoded byte count, not the base64 length.
  return {path_text(dir.path / a.filename), bytes->size()};
}

AttachmentInfo attachment_register(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  const AttachmentFolder dir = attachment_folder(a.session_id, a.id);
  struct stat st {};
  if (::fstatat(dir.fd.get(), a.filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw AppError::other(std::string(REGISTER_MISSING));
  if (S_ISLNK(st.st_mode)) escapes();
  // A name that exists but is not a regular file, such as a folder, is registered with size 0
  // instead of being refused.
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  log::info(TARGET_ATTACHMENTS, LOG_REGISTER, a.session_id, a.id, a.filename, size);
  return {path_text(dir.path / a.filename), size};
}

AttachmentData attachment_read_base64(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  const AttachmentFolder dir = attachment_folder(a.session_id, a.id);
  const core::Fd fd = open_attached(dir.fd.get(), a.filename);
  return {core::base64_encode(core::read_all(fd.get()))};
}

AttachmentData attachment_read_relative(const AttachmentReadRelativeArgs& a) {
  const std::string& rel = a.relative_path;
  // relative_path may hold several segments, unlike a filename, so it gets its own checks: no
  // "..", no leading slash or backslash, and no NUL. split_relative may still refuse it.
  if (rel.find("..") != std::string::npos || (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) ||
      rel.find('\0') != std::string::npos)
    throw AppError::other(std::string(INVALID_RELATIVE));
  const auto segments = core::split_relative(rel);
  if (!segments) throw AppError::other(std::string(INVALID_RELATIVE));
  const AttachmentFolder dir = attachment_folder(a.session_id, a.id);
  auto not_found = [&] { return AppError::not_found(fmt::format(ARTIFACT_NOT_FOUND, rel)); };
  // All segments but the last are folders. For "images/a.png", the walk opens images and then the
  // file a.png inside it.
  const std::span<const std::string> folders(segments->data(), segments->size() - 1);
  auto parent = core::open_below(dir.path, folders);
  if (!parent) {
    if (errno == ELOOP) escapes();
    throw not_found();
  }
  core::Fd fd = core::open_regular_at(parent->get(), segments->back());
  if (!fd) {
    if (errno == ELOOP) escapes();
    if (errno == ENOENT || errno == ENOTDIR) throw not_found();
    // A missing parent or file becomes not_found, ENXIO is reported as EISDIR, and other errors
    // keep their errno.
    throw AppError::io_errno(errno == ENXIO ? EISDIR : errno);
  }
  return {core::base64_encode(core::read_all(fd.get()))};
}

AttachmentExtract attachment_extract(const AttachmentFileArgs& a) {
  check_filename(a.filename);
  const AttachmentFolder dir = attachment_folder(a.session_id, a.id);
  const fs::path source = dir.path / a.filename;
  struct stat st {};
  if (::fstatat(dir.fd.get(), a.filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw AppError::other(fmt::format(EXTRACT_MISSING, path_text(source)));
  if (S_ISLNK(st.st_mode)) escapes();
  std::string label = lower_extension(source);
  log::info(TARGET_ATTACHMENTS, LOG_EXTRACT_START, a.session_id, a.id, label);
  // The stat above has already refused a missing source or a link at that name before the
  // converter runs.
  Conversion c = run_mineru(source, label);
  // The converted text replaces any earlier EXTRACTED_MD, and images are copied into images/ below
  // the attachment folder.
  core::replace_file_at(dir.fd.get(), std::string(EXTRACTED_MD), c.text.text);
  const core::Fd images = core::make_folder_at(dir.fd.get(), "images");
  if (!images) {
    if (errno == ELOOP) escapes();
    throw AppError::io_errno(errno);
  }
  std::vector<std::string> names;
  for (const auto& img : c.text.images) {
    fs::path from(img.path);
    std::string name = from.filename().string();
    // Only the last component of the converter's image path is kept; an empty or non-UTF-8 name
    // becomes image.png.
    if (name.empty() || !core::is_valid_utf8(name)) name = "image.png";
    // A name that still holds a separator or ".." is skipped and left out of names.
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
      continue;
    try {
      // The converter's own output folder: read as it stands; written without following a link.
      core::replace_file_at(images.get(), name, core::read_file(from));
    } catch (const AppError& e) {
      // A copy that fails is logged and skipped. The extraction still succeeds, and names lists
      // only the images written.
      log::warn(TARGET_ATTACHMENTS, LOG_EXTRACT_COPY_FAILED, img.path,
                path_text(dir.path / "images" / name), e.detail());
      continue;
    }
    names.push_back(name);
  }
  // Counts are clamped to 32 bits, so a 5,000,000,000-byte text is reported as 4,294,967,295.
  auto chars = static_cast<uint32_t>(std::min<size_t>(c.text.text.size(), UINT32_MAX));
  auto pages = static_cast<uint32_t>(std::min<uint64_t>(c.text.pages, UINT32_MAX));
  log::info(TARGET_ATTACHMENTS, LOG_EXTRACT_DONE, a.session_id, a.id, chars, names.size(), pages);
  return {path_text(dir.path / EXTRACTED_MD), std::move(names), chars, pages};
}

void attachment_delete(const AttachmentDeleteArgs& a) {
  // Only the two ids are checked; no file name is involved because the whole id folder goes.
  if (path_like(a.session_id) || path_like(a.id)) throw AppError::other(std::string(INVALID_ID));
  const std::array<std::string, 1> session{a.session_id};
  // Never through a link: the folder removed is this attachment's and nothing else.
  auto session_fd = core::open_below(attachments_root(), session);
  // A missing session folder means there is nothing to delete; only a link there is an error.
  if (!session_fd) {
    if (errno == ELOOP) escapes();
    return;
  }
  struct stat st {};
  // A missing id folder likewise returns without error, so a second delete returns quietly.
  if (::fstatat(session_fd->get(), a.id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) escapes();
  // Removal runs relative to the session folder's descriptor, on the entry just found not to be a
  // link.
  core::remove_tree_at(session_fd->get(), a.id);
  log::info(TARGET_ATTACHMENTS, LOG_DELETE, a.session_id, a.id);
}

}  // namespace orvu::documents
