/*
 * Forwards each Python command to a process-wide instance: runs and cancellations go to
 * PythonRunner with the call's owner id, and runtime install and status go to RuntimeInstaller.
 */
#include "sandbox/python_commands.hpp"

#include "sandbox/runner.hpp"

namespace orvu::sandbox {

std::string python_run(const PythonRunArgs& args) {
  return PythonRunner::instance().run(args.job, args.timeout_ms, args.owner_id);
}

bool python_cancel(const PythonCancelArgs& args) {
  return PythonRunner::instance().cancel(args.owner_id);
}

PythonRuntimeStatus python_runtime_install() {
  return RuntimeInstaller::instance().install();
}

PythonRuntimeStatus python_runtime_status() {
  return RuntimeInstaller::instance().status();
}

}  // namespace orvu::sandbox
