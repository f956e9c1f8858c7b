/*
 * Builds the application context and publishes it as one process-wide instance behind an atomic
 * pointer. build_app_context_on_thread runs build_app_context on a fresh pthread with a large
 * stack and joins it, so callers see an ordinary synchronous build. install_app_context and
 * ensure_app_context store a heap copy while holding the install mutex, and app_context reads the
 * pointer without taking the lock.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"

namespace orvu::context {

namespace {

constexpr size_t CONTEXT_STACK = 8 * 1024 * 1024;

std::atomic<const AppContext*> g_context{nullptr};
std::mutex g_install_mutex;

struct ThreadJob {
  const AssetRecord* assets = nullptr;
  std::optional<AppContext> result;
};

// Runs on the build thread; an exception cannot reach the caller waiting in pthread_join, so it is
// turned into a fatal error here.
void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "ctx-create");
  try {
    job->result = build_app_context(*job->assets);
  } catch (const std::exception& e) {
    ORVU_FATAL(fmt::format("building the application context failed: {}", e.what()));
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context(const AssetRecord& assets) {
  AppContext ctx;
  ctx.description = build_app_description();
  ctx.app_permissions = build_app_manifest();
  ctx.access = build_access_table();
  ctx.assets = assets;
  ctx.assets.prepare();
  return ctx;
}

AppContext build_app_context_on_thread(const AssetRecord& assets) {
  ThreadJob job;
  job.assets = &assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0)
    ORVU_FATAL(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  // Joining before returning keeps the job on this stack, and the assets it points to, alive for
  // the thread's whole run.
  pthread_join(thread, nullptr);
  ORVU_ASSERT(job.result.has_value());
  return std::move(*job.result);
}

const AppContext& install_app_context(AppContext context) {
  std::lock_guard lock(g_install_mutex);
  if (g_context.load() != nullptr) ORVU_FATAL("the application context is installed twice");
  // Lives for the whole process: threads may read it until the very end.
  auto* owned = new AppContext(std::move(context));
  g_context.store(owned);
  return *owned;
}

const AppContext& app_context() {
  const AppContext* ctx = g_context.load();
  if (ctx == nullptr) ORVU_FATAL("the application context is used before it is built");
  return *ctx;
}

const AppContext& ensure_app_context() {
  {
    std::lock_guard lock(g_install_mutex);
    if (const AppContext* ctx = g_context.load()) return *ctx;
  }
  AppContext built = build_app_context_on_thread(AssetRecord::embedded());
  std::lock_guard lock(g_install_mutex);
  if (const AppContext* ctx = g_context.load()) return *ctx;
  auto* owned = new AppContext(std::move(built));
  g_context.store(owned);
  return *owned;
}

}  // namespace orvu::context
