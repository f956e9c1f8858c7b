#include "shell/plugins/app_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/error.hpp"

namespace orvu::shell::plugins {

nlohmann::json app_invoke(std::string_view op, const nlohmann::json& /*args*/) {
  const auto& d = context::app_context().description;
  if (op == "name") return d.product_name;
  if (op == "version") return d.version.text();
  if (op == "identifier") return d.identifier;
  // Not installed from a package that says what it is.
  if (op == "bundle_type") return nullptr;
  if (op == SHELL_VERSION_OP) return ORVU_VERSION;
  throw AppError::other(fmt::format("unknown app operation: {}", op));
}

}  // namespace orvu::shell::plugins
