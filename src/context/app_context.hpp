// The application context: the description, the application's permission manifest, the access
// table resolved from the grants, and the embedded assets. Built once at start on a thread of
// its own with an 8 MiB stack, handed to the shell before the event loop runs, unchanged after.
//
// Thread safety: build_app_context() may run on any thread; install_app_context() is called
// once at start-up before any call is served; app_context() is safe from any thread after that.
#pragma once

#include "context/access.hpp"
#include "context/assets.hpp"
#include "context/description.hpp"
#include "context/permissions.hpp"

namespace orvu::context {

struct AppContext {
  AppDescription description;
  Manifest app_permissions;
  AccessTable access;
  AssetRecord assets;
};

AppContext build_app_context(const AssetRecord& assets);

// Builds the context on a thread named "ctx-create" with an 8 MiB stack and waits for it.
// A thread that cannot be created is fatal ("unable to create thread with 8MiB stack: ...").
AppContext build_app_context_on_thread(const AssetRecord& assets);

// Makes the context the process's; a second installation is a programming error.
const AppContext& install_app_context(AppContext context);
// The installed context; aborts when none is installed.
const AppContext& app_context();
// The installed context, or one built from the embedded assets and installed now.
const AppContext& ensure_app_context();

}  // namespace orvu::context
