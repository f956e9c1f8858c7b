/*
 * Turns any exception from the token lookup into no token, and writes JSON as compact text, with a
 * dump failure reported as AppError(Json).
 */
#include "gitsync/frame.hpp"

#include "hosts/renewal.hpp"

namespace orvu::gitsync {

std::optional<std::string> repo_token_for_command(const std::filesystem::path& app_data_dir,
                                                  std::string_view address) {
  try {
    // Any std::exception from renewal or the credential store counts as no token.
    return hosts::repo_token_refreshed(app_data_dir, address);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string json_text(const nlohmann::ordered_json& value) {
  try {
    std::string out;
    out.reserve(128);
    // dump() throws for strings that are not valid UTF-8; that is the failure mapped below.
    out = value.dump();
    return out;
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
}

}  // namespace orvu::gitsync
