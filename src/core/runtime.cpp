#include "core/runtime.hpp"

#include <asio/post.hpp>

namespace orvu::core {

Runtime::Runtime() : pool_(WORKERS) {}

Runtime& Runtime::instance() {
  // Never destroyed: detached tasks may still run while static destructors do.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::post(std::function<void()> task) {
  asio::post(pool_, std::move(task));
}

}  // namespace orvu::core
