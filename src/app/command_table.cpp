/*
 * Maps each registered command name to its handler and mode, and checks every name against one
 * fixed list of 111. Registration happens once, inside command_table: its static initializer
 * builds a CommandTable and passes it to register_all_commands, and add aborts on any name outside
 * COMMAND_NAMES or any repeat. After that, find answers null for names never registered, including
 * listed names with no handler. is_command_name tells a listed name from an unknown one.
 */
#include "app/command_table.hpp"

#include <algorithm>

#include "app/registration.hpp"
#include "core/error.hpp"

namespace orvu::app {

// Lookups search by name and never index by position, so the grouping is free. More names than
// COMMAND_COUNT fail to compile, while fewer would leave empty views at the end.
const std::array<std::string_view, COMMAND_COUNT> COMMAND_NAMES = {
    // application shell and database
    "data_dir", "db_execute", "db_transaction",
    // workspace files
    "export_pdf_native", "export_write_binary", "export_write_file", "file_delete",
    "file_open_native", "file_read", "file_save", "ws_delete", "ws_grep", "ws_list", "ws_mkdir",
    "ws_read", "ws_read_binary", "ws_rename", "ws_search", "ws_write", "ws_write_binary",
    // git hosts and sign-in
    "git_sync_github_account", "git_sync_github_keep_sign_in", "git_sync_github_poll",
    "git_sync_github_relink", "git_sync_github_start", "git_sync_gitlab_account",
    "git_sync_gitlab_sign_in",
    // sync folder and export
    "sync_export_bundle", "sync_find_document_by_hash", "sync_history", "sync_machine",
    "sync_set_machine_name",
    // versions and trash
    "deleted_list", "deleted_restore", "versions_content", "versions_list", "versions_restore",
    "versions_snapshot_record",
    // sync import and merge
    "sync_conflicts", "sync_import_bundle", "sync_news", "sync_resolve_conflict",
    // git sync engine
    "git_sync_now", "git_sync_run", "git_sync_set_auto", "git_sync_set_context",
    "git_sync_status_now",
    // git sync commands
    "git_sync_change_detail", "git_sync_changes", "git_sync_commit_changes", "git_sync_config",
    "git_sync_connect", "git_sync_disconnect", "git_sync_history", "git_sync_join",
    "git_sync_join_space", "git_sync_start_over", "git_sync_status", "git_sync_test",
    "git_sync_update",
    // team spaces
    "git_sync_github_accept_invitation", "git_sync_github_connect",
    "git_sync_github_invitations_sent", "git_sync_github_invite", "git_sync_github_my_invitations",
    "git_sync_github_remove_access", "git_sync_gitlab_connect", "git_sync_gitlab_invitations_sent",
    "git_sync_gitlab_invite", "space_former", "space_leave", "space_remove_data",
    "space_share_machine", "space_share_preview",
    // documents, photos and attachments
    "attachment_delete", "attachment_extract", "attachment_read_base64", "attachment_read_relative",
    "attachment_register", "attachment_save", "doc_read_units", "file_extract_text", "file_hash",
    "pdf_render_page", "photo_assemble", "photo_cleanup", "photo_stage_one", "render_doc_image",
    // embeddings, search and duplicates
    "ai_embed", "embeddings_backfill", "kb_duplicates", "kb_merge_apply", "kb_merge_plan",
    "merge_kb_nodes", "similar_nodes", "vector_search", "workspace_index_update",
    "workspace_search",
    // own model endpoint
    "own_model_cancel", "own_model_forget", "own_model_list_models", "own_model_set_config",
    "own_model_status", "own_model_stream", "own_model_window",
    // sandboxed execution
    "python_cancel", "python_run", "python_runtime_install", "python_runtime_status",
    "render_check_run", "run_command"};

// A linear scan over the 111 names; an empty or unlisted name gives false.
bool is_command_name(std::string_view name) {
  return std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), name) != COMMAND_NAMES.end();
}

void CommandTable::add(std::string_view name, core::Handler handler, Mode mode) {
  auto known = std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), name);
  // The element found here, not the caller's string, becomes the map key below.
  if (known == COMMAND_NAMES.end()) ORVU_FATAL("registering a command that is not in the table");
  // Keys view the static name table, so they outlive every caller's string.
  auto [it, inserted] = entries_.emplace(*known, CommandEntry{std::move(handler), mode});
  // emplace leaves an existing entry as it is, so a second add for a name is caught here instead
  // of silently keeping the first handler.
  if (!inserted) ORVU_FATAL("command registered twice");
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  // The pointer stays valid for the table's lifetime, because the table is not modified after
  // registration.
  return it == entries_.end() ? nullptr : &it->second;
}

const CommandTable& command_table() {
  // C++ runs this initializer once. Threads that call at the same time on first use wait until
  // registration is done.
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace orvu::app
