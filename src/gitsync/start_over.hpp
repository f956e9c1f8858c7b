// git_sync_start_over: gives a space's repository a new history. A fresh repository beside the
// working copy gets this computer's whole state of the space in one root commit, which replaces
// the remote branch by a forced push; only then is it swapped in for the old working copy and
// the space's sync bookkeeping forgotten. Until the push has gone through, the old working copy,
// its markers and the remote stay as they were, so a failure leaves the space syncing as before.
//
// Thread safety: any worker thread; the work blocks on git, the network and the database, and
// holds the global sync lock (taken without waiting) from start to end.
#pragma once

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "db/holder.hpp"
#include "gitsync/frame.hpp"

namespace orvu::gitsync {

class CommitSource;

// The chat records of the commit that wait on this computer for a team space or a case it does
// not have. AppError(Io) when a listed file cannot be read.
std::uint64_t count_waiting_chat_records(const db::DbGuard& db, const CommitSource& source);

std::string git_sync_start_over(const SpaceArgs& args, core::CallContext& call);

}  // namespace orvu::gitsync
