/*
 * Keeps the process-wide logging state: the active filter, the stderr sink and an optional test
 * capture. init() publishes a newly parsed filter through an atomic pointer, so checks never lock.
 * write() takes the mutex for the sink and the capture.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/log_filter.hpp"

namespace orvu::log {

namespace {

// Guards g_sink and g_capture; the filter is kept outside it, in an atomic.
std::mutex g_mutex;
// Filters are replaced only by init(); the old ones stay alive so that a concurrent reader never
// sees a freed filter.
std::atomic<const Filter*> g_filter{nullptr};
std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> g_sink;
Capture g_capture;

const Filter* default_filter() {
  static const Filter filter = Filter::parse("info", nullptr);
  return &filter;
}

const Filter& current() {
  // The acquire pairs with the release in init(), so a reader that sees the new pointer also sees
  // the fully built filter. Before init() runs, the "info" default applies.
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f ? *f : *default_filter();
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> make_sink(std::string_view style) {
  auto mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // Timestamps are UTC with milliseconds, the level is coloured and padded to five characters, and
  // %n shows the target, which write() passes as the logger name.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v", spdlog::pattern_time_type::utc));
  return sink;
}

}  // namespace

void init(std::string_view filter_text, std::string_view style) {
  std::vector<std::string> warnings;
  // Parsed before the lock is taken; the filter is published only after the sink has been
  // replaced.
  auto* filter = new Filter(Filter::parse(filter_text, &warnings));  // lives for the process
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  {
    std::lock_guard lock(g_mutex);
    g_sink = make_sink(style);
  }
  g_filter.store(filter, std::memory_order_release);
}

void init_from_env() {
  const char* filter = std::getenv("ORVU_LOG");
  const char* style = std::getenv("ORVU_LOG_STYLE");
  init(filter ? filter : "info", style ? style : "auto");
}

bool enabled(Level level, std::string_view target) {
  return current().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Only the message pattern is tested here; the level and target test happens in log() through
  // enabled(), so a direct call to write() skips it.
  if (!current().matches_message(message)) return;
  std::lock_guard lock(g_mutex);
  // The capture runs while g_mutex is held, so it must not call write() itself.
  if (g_capture) {
    g_capture(level, target, message);
    return;
  }
  // Creates an automatic-colour sink when init() has never run.
  if (!g_sink) g_sink = make_sink("auto");
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  g_sink->log(msg);
}

void set_capture(Capture capture) {
  std::lock_guard lock(g_mutex);
  g_capture = std::move(capture);
}

}  // namespace orvu::log
