// The janitor of chat attachment files: removes, at every start, each attachment folder under
// chat-attachments/<session>/<attachment> that no chat_attachments row names any more, and
// session folders left empty.
//
// Thread safety: takes the database guard only while it reads the rows; the caller must not hold
// it. The folder walk runs without the guard.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvu::db {

inline constexpr const char* ATTACHMENTS_DIR_NAME = "chat-attachments";

// Returns the number of attachment folders removed. Throws AppError when the rows cannot be read
// (nothing is removed then); every file-system failure is logged or passed over.
std::uint32_t cleanup_attachment_files(const std::filesystem::path& app_data_dir);

}  // namespace orvu::db
