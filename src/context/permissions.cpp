#include "context/permissions.hpp"

namespace orvu::context {

// The order of the set "app-commands".
const std::array<std::string_view, APP_COMMAND_COUNT> APP_COMMANDS = {
    "db_execute",
    "db_transaction",
    "ai_embed",
    "file_save",
    "export_write_file",
    "export_write_binary",
    "export_pdf_native",
    "file_read",
    "file_delete",
    "file_extract_text",
    "file_open_native",
    "doc_read_units",
    "pdf_render_page",
    "render_doc_image",
    "file_hash",
    "photo_stage_one",
    "photo_assemble",
    "photo_cleanup",
    "vector_search",
    "embeddings_backfill",
    "workspace_index_update",
    "workspace_search",
    "merge_kb_nodes",
    "similar_nodes",
    "ws_list",
    "ws_read",
    "ws_write",
    "ws_mkdir",
    "ws_delete",
    "ws_rename",
    "ws_read_binary",
    "ws_write_binary",
    "ws_search",
    "ws_grep",
    "run_command",
    "sync_machine",
    "sync_set_machine_name",
    "sync_export_bundle",
    "sync_import_bundle",
    "sync_conflicts",
    "sync_resolve_conflict",
    "sync_history",
    "git_sync_config",
    "git_sync_test",
    "git_sync_connect",
    "git_sync_run",
    "git_sync_join",
    "git_sync_start_over",
    "git_sync_changes",
    "git_sync_history",
    "git_sync_commit_changes",
    "git_sync_change_detail",
    "git_sync_set_context",
    "git_sync_status_now",
    "git_sync_now",
    "git_sync_set_auto",
    "versions_list",
    "versions_content",
    "versions_restore",
    "versions_snapshot_record",
    "kb_duplicates",
    "kb_merge_plan",
    "kb_merge_apply",
    "sync_find_document_by_hash",
    "git_sync_status",
    "git_sync_update",
    "git_sync_disconnect",
    "own_model_status",
    "own_model_set_config",
    "own_model_forget",
    "own_model_list_models",
    "own_model_stream",
    "own_model_cancel",
    "own_model_window",
    "git_sync_github_start",
    "git_sync_github_poll",
    "git_sync_github_connect",
    "git_sync_github_relink",
    "git_sync_github_account",
    "git_sync_join_space",
    "git_sync_github_keep_sign_in",
    "space_share_machine",
    "space_share_preview",
    "sync_news",
    "git_sync_github_invite",
    "git_sync_github_invitations_sent",
    "git_sync_github_remove_access",
    "git_sync_github_my_invitations",
    "git_sync_github_accept_invitation",
    "git_sync_gitlab_sign_in",
    "git_sync_gitlab_account",
    "git_sync_gitlab_connect",
    "git_sync_gitlab_invite",
    "git_sync_gitlab_invitations_sent",
    "space_leave",
    "space_former",
    "space_remove_data",
    "deleted_list",
    "deleted_restore",
    "attachment_save",
    "attachment_register",
    "attachment_read_base64",
    "attachment_read_relative",
    "attachment_extract",
    "attachment_delete",
    "render_check_run",
    "python_runtime_status",
    "python_runtime_install",
    "python_run",
    "python_cancel",
    "data_dir",
};

namespace {

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return "allow-" + hyphenated(command);
}

std::string deny_permission_id(std::string_view command) {
  return "deny-" + hyphenated(command);
}

Manifest build_app_manifest() {
  Manifest m;
  PermissionSet set{std::string(APP_COMMANDS_SET), "", {}};
  for (std::string_view command : APP_COMMANDS) {
    Permission allow;
    allow.identifier = allow_permission_id(command);
    allow.commands_allow = {std::string(command)};
    Permission deny;
    deny.identifier = deny_permission_id(command);
    deny.commands_deny = {std::string(command)};
    set.permissions.push_back(allow.identifier);
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  m.permission_sets.emplace(set.identifier, std::move(set));
  return m;
}

}  // namespace orvu::context
