// Finding a document by the SHA-256 of its file: as a document of this computer's database, and
// as a document that another computer of the space has exported into the space's repository
// folder. Reads only; record and machine files that cannot be read or parsed are skipped.
//
// Thread safety: any worker thread; the database guard is taken only for the local lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::syncfmt {

struct FindByHashArgs {
  std::optional<std::string> org_id;
  std::string hash;

  static constexpr std::string_view record_name = "FindByHashArgs";
  static constexpr auto fields() {
    using R = FindByHashArgs;
    return std::tuple{json::optional("org_id", &R::org_id), json::required("hash", &R::hash)};
  }
};

struct FoundDocument {
  std::string document_id;
  std::string original_name;
  std::string machine_id;
  std::optional<std::string> machine_name;

  static constexpr std::string_view record_name = "FoundDocument";
  static constexpr auto fields() {
    using R = FoundDocument;
    return std::tuple{json::required("document_id", &R::document_id),
                      json::required("original_name", &R::original_name),
                      json::required("machine_id", &R::machine_id),
                      json::required("machine_name", &R::machine_name)};
  }
};

struct FindByHashResult {
  std::optional<FoundDocument> local;
  std::vector<FoundDocument> remote;

  static constexpr std::string_view record_name = "FindByHashResult";
  static constexpr auto fields() {
    using R = FindByHashResult;
    return std::tuple{json::required("local", &R::local), json::required("remote", &R::remote)};
  }
};

// The kb_documents records of every machine in the repository folder whose row's file_hash is
// the hash (byte for byte), in listing order, with the machines' names.
std::vector<FoundDocument> scan_repository_documents(const std::filesystem::path& repo,
                                                     std::string_view hash);

// sync_find_document_by_hash
FindByHashResult find_document_by_hash(const FindByHashArgs& args);

}  // namespace orvu::syncfmt
