#include "gitsync/members.hpp"

#include "core/error.hpp"
#include "gitsync/cycle.hpp"
#include "syncfmt/description_files.hpp"

namespace orvu::gitsync {

std::vector<syncfmt::MemberFile> read_member_files(const std::filesystem::path&,
                                                   const hosts::GitConfig&,
                                                   const std::optional<std::string>&) {
  throw AppError::other("The sync engine is not built yet");
}

syncfmt::MemberFile member_file_read(std::string_view) {
  throw AppError::other("The sync engine is not built yet");
}

std::optional<syncfmt::HostMembersReport> refresh_host_members(const SyncJob&) {
  return std::nullopt;
}

}  // namespace orvu::gitsync
