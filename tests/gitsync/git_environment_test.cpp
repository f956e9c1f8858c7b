// libgit2 is set up once on the main thread before any test runs, as the program does at start.
#include <gtest/gtest.h>

#include "gitsync/git_library.hpp"

namespace {

class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { orvu::gitsync::init_git_library(); }
};

[[maybe_unused]] ::testing::Environment* const git_environment =
    ::testing::AddGlobalTestEnvironment(new GitEnvironment);

}  // namespace
