// The files that describe a space in its tree: manifest.json (every export rewrites it),
// README.md (fixed text, texts.hpp), and for team spaces space.json (written once), name.json
// (the newest rename) and one member file per member under members/.
//
// Writers give the pretty bytes (json_writer.hpp) with the members in the order declared below;
// readers are strict (record_files.hpp) and fail with AppError(Json).
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"
#include "core/machine_identity.hpp"

namespace orvu::syncfmt {

struct Manifest {
  std::uint32_t format = 0;
  std::string app_version;
  std::string org_id;
  core::MachineIdentity machine;
  std::string exported_at;
  // Written with exactly the six keys of manifest_counts(); read as whatever the file holds.
  std::map<std::string, std::uint64_t> counts;

  static constexpr std::string_view record_name = "Manifest";
  static constexpr auto fields() {
    using R = Manifest;
    return std::tuple{json::required("format", &R::format),
                      json::required("app_version", &R::app_version),
                      json::required("org_id", &R::org_id),
                      json::required("machine", &R::machine),
                      json::required("exported_at", &R::exported_at),
                      json::required("counts", &R::counts)};
  }
};

struct ManifestCounts {
  std::uint64_t attachments = 0;
  std::uint64_t documents = 0;
  std::uint64_t figures = 0;
  std::uint64_t records = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t workspace_files = 0;
};
std::map<std::string, std::uint64_t> manifest_counts(const ManifestCounts& counts);

struct SpaceFile {
  std::uint32_t format = 0;
  std::string space_id;
  std::string name;
  std::string created_by;
  std::string created_at;

  static constexpr std::string_view record_name = "SpaceFile";
  static constexpr auto fields() {
    using R = SpaceFile;
    return std::tuple{json::required("format", &R::format),
                      json::required("space_id", &R::space_id), json::required("name", &R::name),
                      json::required("created_by", &R::created_by),
                      json::required("created_at", &R::created_at)};
  }
};

struct NameFile {
  std::string name;
  std::string changed_at;

  static constexpr std::string_view record_name = "NameFile";
  static constexpr auto fields() {
    using R = NameFile;
    return std::tuple{json::required("name", &R::name),
                      json::required("changed_at", &R::changed_at)};
  }
};

struct MemberFile {
  std::string user_id;
  std::string display_name;
  std::string role;    // "owner" or "member"
  std::string status;  // "active" or "removed"
  std::string joined_at;
  std::string updated_at;
  std::optional<std::string> github;   // left out of the file when absent
  std::optional<std::string> left_at;  // left out of the file when absent

  static constexpr std::string_view record_name = "MemberFile";
  static constexpr auto fields() {
    using R = MemberFile;
    return std::tuple{json::required("user_id", &R::user_id),
                      json::required("display_name", &R::display_name),
                      json::required("role", &R::role),
                      json::required("status", &R::status),
                      json::required("joined_at", &R::joined_at),
                      json::required("updated_at", &R::updated_at),
                      json::omit_empty("github", &R::github),
                      json::omit_empty("left_at", &R::left_at)};
  }
};

std::string write_manifest(const Manifest& manifest);
std::string write_space_file(const SpaceFile& space);
std::string write_name_file(const NameFile& name);
std::string write_member_file(const MemberFile& member);

Manifest read_manifest(std::string_view bytes);
SpaceFile read_space_file(std::string_view bytes);
NameFile read_name_file(std::string_view bytes);
MemberFile read_member_file(std::string_view bytes);

// The readers' refusal of a newer format: none when `format` is one this program reads, else the
// message to show (for a repository or a bundle, or for space.json).
enum class FormatReader { Repository, Bundle };
std::optional<std::string> manifest_format_refusal(std::uint64_t format, FormatReader reader);
std::optional<std::string> space_format_refusal(std::uint64_t format);

}  // namespace orvu::syncfmt
