// Owning holders for the libgit2 objects the versions folder reads, and the one way a libgit2
// failure becomes an AppError here.
//
// Thread safety: a holder is used by one thread at a time; libgit2 itself is initialised once
// per process by git_ready(), from any thread.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace orvu::versions::git {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Handle<git_repository, git_repository_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Blob = Handle<git_blob, git_blob_free>;
using Odb = Handle<git_odb, git_odb_free>;

// Initialises libgit2 on first use; it stays up for the life of the process.
void git_ready();

// The library's own message for the last failure (these reads touch no network, so none of the
// sync's fixed sentences for hosts and credentials apply), as AppError(Other).
[[noreturn]] void throw_git(int code);

}  // namespace orvu::versions::git
