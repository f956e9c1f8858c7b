#include "sandbox/python_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "sandbox/installer.hpp"
#include "sandbox/runner.hpp"

namespace orvu::sandbox {

nlohmann::ordered_json python_run(const core::CallArgs& args, core::CallContext&) {
  auto job = args.get<std::string>("job");
  auto timeout = args.get<std::uint64_t>("timeoutMs");
  auto owner = args.get<std::optional<std::string>>("ownerId");
  return PythonRunner::instance().run(job, timeout, owner);
}

nlohmann::ordered_json python_cancel(const core::CallArgs& args, core::CallContext&) {
  return PythonRunner::instance().cancel(args.get<std::string>("ownerId"));
}

nlohmann::ordered_json python_runtime_install(const core::CallArgs&, core::CallContext&) {
  return json::write(RuntimeInstaller::instance().install());
}

nlohmann::ordered_json python_runtime_status(const core::CallArgs&, core::CallContext&) {
  return json::write(RuntimeInstaller::instance().status());
}

}  // namespace orvu::sandbox
