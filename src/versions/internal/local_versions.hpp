// The rows of `versions` that the listing and the content lookup read.
//
// Thread safety: each function takes the database guard itself; the caller must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvu::versions {

struct VersionsListArgs;

struct LocalVersion {
  std::string id;
  std::string taken_at;
  std::string reason;
  std::int64_t size = 0;
};

// The item's versions, newest first (taken_at, then the later insert); a missing table, record
// id or path matches a NULL or empty column. Database failures are thrown.
std::vector<LocalVersion> local_versions(const VersionsListArgs& args, std::int64_t limit);

// The content of the space's version with this id; none when there is none or it cannot be read.
std::optional<std::string> local_version_content(const std::string& org_id, const std::string& id);

}  // namespace orvu::versions
