#include "sandbox/python_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "sandbox/installer.hpp"
#include "sandbox/render_check.hpp"
#include "sandbox/runner.hpp"
#include "shell/shell.hpp"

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

nlohmann::ordered_json render_check_command(const core::CallArgs& args,
                                            core::CallContext& context) {
  RenderCheckRequest request;
  request.file_name = args.get<std::string>("fileName");
  request.token = args.get<std::string>("token");
  request.width = args.get<double>("width");
  request.timeout_ms = args.get<std::uint64_t>("timeoutMs");
  shell::Shell* shell = context.shell ? context.shell : shell::current_shell();
  std::optional<std::string> report = render_check_run(request, shell);
  if (!report) return nullptr;
  return *report;
}

}  // namespace orvu::sandbox
