#include "gitsync/git_library.hpp"

#include <mutex>

#include <git2.h>

namespace orvu::gitsync {

void init_git_library() {
  static std::once_flag once;
  // Never shut down: the process ends with _exit while workers may still hold handles.
  std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace orvu::gitsync
