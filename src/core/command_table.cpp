/*
 * Holds the static command list and the handler table built from it. Folders register through
 * CommandTable::add, which funnels into add_handler. There the name must appear in COMMANDS, and a
 * row with a failure text gets its handler wrapped so that stray exceptions become that text. The
 * entry is then stored under the list's own name together with the row's mode. Dispatch looks
 * handlers up with find, where a listed command that nobody registered looks the same as an
 * unknown one. Registration has to finish before lookups begin, because nothing guards the map.
 */
#include "core/command_table.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/error.hpp"

namespace orvu::core {

// The row order is the order of the app-commands set and of its allow permissions, so moving a row
// reorders those. The fourth field is the failure text; in rows without it, exceptions that are
// not AppError pass through unchanged. python_cancel and data_dir are the rows marked Synchronous.
const std::array<CommandInfo, COMMAND_COUNT> COMMANDS = {{
    {"db_execute", "db", Mode::Task},
    {"db_transaction", "db", Mode::Task},
    {"ai_embed", "search", Mode::Task},
    {"file_save", "workspace", Mode::Task},
    {"export_write_file", "workspace", Mode::Task},
    {"export_write_binary", "workspace", Mode::Task},
    {"export_pdf_native", "workspace", Mode::Task},
    {"file_read", "workspace", Mode::Task},
    {"file_delete", "workspace", Mode::Task},
    {"file_extract_text", "documents", Mode::Task, "MinerU task panicked: {}"},
    {"file_open_native", "workspace", Mode::Task},
    {"doc_read_units", "documents", Mode::Task, "Reader task panicked: {}"},
    {"pdf_render_page", "documents", Mode::Task, "Render task panicked: {}"},
    {"render_doc_image", "documents", Mode::Task, "Image task panicked: {}"},
    {"file_hash", "documents", Mode::Task, "Hash task panicked: {}"},
    {"photo_stage_one", "documents", Mode::Task, "Photo staging task panicked: {}"},
    {"photo_assemble", "documents", Mode::Task, "Assembly task panicked: {}"},
    {"photo_cleanup", "documents", Mode::Task},
    {"vector_search", "search", Mode::Task},
    {"embeddings_backfill", "search", Mode::Task},
    {"workspace_index_update", "search", Mode::Task},
    {"workspace_search", "search", Mode::Task},
    {"merge_kb_nodes", "search", Mode::Task},
    {"similar_nodes", "search", Mode::Task},
    {"ws_list", "workspace", Mode::Task},
    {"ws_read", "workspace", Mode::Task},
    {"ws_write", "workspace", Mode::Task},
    {"ws_mkdir", "workspace", Mode::Task},
    {"ws_delete", "workspace", Mode::Task},
    {"ws_rename", "workspace", Mode::Task},
    {"ws_read_binary", "workspace", Mode::Task},
    {"ws_write_binary", "workspace", Mode::Task},
    {"ws_search", "workspace", Mode::Task},
    {"ws_grep", "workspace", Mode::Task},
    {"run_command", "sandbox", Mode::Task},
    {"sync_machine", "syncfmt", Mode::Task},
    {"sync_set_machine_name", "syncfmt", Mode::Task},
    {"sync_export_bundle", "syncfmt", Mode::Task, "Export task failed: {}"},
    {"sync_import_bundle", "syncimport", Mode::Task, "Import task failed: {}"},
    {"sync_conflicts", "syncimport", Mode::Task},
    {"sync_resolve_conflict", "syncimport", Mode::Task},
    {"sync_history", "syncfmt", Mode::Task},
    {"git_sync_config", "gitsync", Mode::Task},
    {"git_sync_test", "gitsync", Mode::Task},
    {"git_sync_connect", "gitsync", Mode::Task},
    {"git_sync_run", "gitsync", Mode::Task},
    {"git_sync_join", "gitsync", Mode::Task},
    {"git_sync_start_over", "gitsync", Mode::Task},
    {"git_sync_changes", "gitsync", Mode::Task},
    {"git_sync_history", "gitsync", Mode::Task},
    {"git_sync_commit_changes", "gitsync", Mode::Task},
    {"git_sync_change_detail", "gitsync", Mode::Task},
    {"git_sync_set_context", "gitsync", Mode::Task},
    {"git_sync_status_now", "gitsync", Mode::Task},
    {"git_sync_now", "gitsync", Mode::Task},
    {"git_sync_set_auto", "gitsync", Mode::Task},
    {"versions_list", "versions", Mode::Task, "Versions task failed: {}"},
    {"versions_content", "versions", Mode::Task},
    {"versions_restore", "versions", Mode::Task},
    {"versions_snapshot_record", "versions", Mode::Task},
    {"kb_duplicates", "search", Mode::Task},
    {"kb_merge_plan", "search", Mode::Task},
    {"kb_merge_apply", "search", Mode::Task, "Merge task failed: {}"},
    {"sync_find_document_by_hash", "syncfmt", Mode::Task},
    {"git_sync_status", "gitsync", Mode::Task},
    {"git_sync_update", "gitsync", Mode::Task},
    {"git_sync_disconnect", "gitsync", Mode::Task},
    {"own_model_status", "ownmodel", Mode::Task},
    {"own_model_set_config", "ownmodel", Mode::Task},
    {"own_model_forget", "ownmodel", Mode::Task},
    {"own_model_list_models", "ownmodel", Mode::Task},
    {"own_model_stream", "ownmodel", Mode::Task},
    {"own_model_cancel", "ownmodel", Mode::Task},
    {"own_model_window", "ownmodel", Mode::Task},
    {"git_sync_github_start", "hosts", Mode::Task},
    {"git_sync_github_poll", "hosts", Mode::Task},
    {"git_sync_github_connect", "teams", Mode::Task},
    {"git_sync_github_relink", "hosts", Mode::Task},
    {"git_sync_github_account", "hosts", Mode::Task},
    {"git_sync_join_space", "gitsync", Mode::Task},
    {"git_sync_github_keep_sign_in", "hosts", Mode::Task},
    {"space_share_machine", "teams", Mode::Task, "Share task failed: {}"},
    {"space_share_preview", "teams", Mode::Task},
    {"sync_news", "syncimport", Mode::Task},
    {"git_sync_github_invite", "teams", Mode::Task},
    {"git_sync_github_invitations_sent", "teams", Mode::Task},
    {"git_sync_github_remove_access", "teams", Mode::Task},
    {"git_sync_github_my_invitations", "teams", Mode::Task},
    {"git_sync_github_accept_invitation", "teams", Mode::Task},
    {"git_sync_gitlab_sign_in", "hosts", Mode::Task},
    {"git_sync_gitlab_account", "hosts", Mode::Task},
    {"git_sync_gitlab_connect", "teams", Mode::Task},
    {"git_sync_gitlab_invite", "teams", Mode::Task},
    {"git_sync_gitlab_invitations_sent", "teams", Mode::Task},
    {"space_leave", "teams", Mode::Task, "The leave did not run: {}"},
    {"space_former", "teams", Mode::Task, "The list did not run: {}"},
    {"space_remove_data", "teams", Mode::Task, "Removing the data did not run: {}"},
    {"deleted_list", "versions", Mode::Task, "The list did not run: {}"},
    {"deleted_restore", "versions", Mode::Task, "The restore did not run: {}"},
    {"attachment_save", "documents", Mode::Task},
    {"attachment_register", "documents", Mode::Task},
    {"attachment_read_base64", "documents", Mode::Task},
    {"attachment_read_relative", "documents", Mode::Task},
    {"attachment_extract", "documents", Mode::Task},
    {"attachment_delete", "documents", Mode::Task},
    {"render_check_run", "sandbox", Mode::Task},
    {"python_runtime_status", "sandbox", Mode::Task},
    {"python_runtime_install", "sandbox", Mode::Task},
    {"python_run", "sandbox", Mode::Task},
    {"python_cancel", "sandbox", Mode::Synchronous},
    {"data_dir", "app", Mode::Synchronous},
}};

// A linear scan from the top where the first row with an equal name wins; a name that is not in
// the list gives nullptr. The pointer points into the static array, so it never dangles.
const CommandInfo* find_command(std::string_view name) {
  auto it = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                         [&](const CommandInfo& listed) { return listed.name == name; });
  return it == COMMANDS.end() ? nullptr : &*it;
}

// For "ws_foo" this gives "Command ws_foo not found".
std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

void CommandTable::add_handler(std::string_view name, Handler handler) {
  const CommandInfo* listed = find_command(name);
  // A name outside the list ends the program here, before any wrapping or storing, so a misspelt
  // registration cannot leave a handler that is never found.
  if (listed == nullptr) ORVU_FATAL("registering a command that is not in the list");
  if (!listed->failure.empty()) {
    // The inner handler moves into the lambda and the lambda replaces handler, so the entry stored
    // below already carries the translation.
    handler = [failure = listed->failure, inner = std::move(handler)](
                  const CallArgs& args, CallContext& context) -> nlohmann::ordered_json {
      // For the row "Export task failed: {}" and an exception whose text is "disk full", the page
      // sees "Export task failed: disk full".
      try {
        return inner(args, context);
      } catch (const AppError&) {
        // An AppError is rethrown unchanged so the command's own message reaches the page; an
        // exception that does not derive from std::exception is not caught by this wrapper either.
        throw;
      } catch (const std::exception& e) {
        // The work failed outside its own rules (out of memory, a library fault).
        throw AppError::other(failure.with(e.what()));
      }
    };
  }
  // Keys view the static list, so they outlive every caller's string.
  auto [it, inserted] =
      entries_.emplace(listed->name, CommandEntry{std::move(handler), listed->mode});
  // emplace keeps the first handler on a repeat, so a second registration would otherwise be
  // dropped without a sign; it is treated as fatal instead.
  if (!inserted) ORVU_FATAL("command registered twice");
}

// The lookup takes the string_view without copying the name. nullptr covers unknown names and
// listed commands that no folder registered alike, and the caller answers both with
// not_found_text.
const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace orvu::core
