/*
 * Adds the workspace, application data file, export and file-opening commands to a CommandTable.
 * Each command name is paired with the argument record its JSON is read into and the function that
 * handles it. ws_read and ws_read_binary share WsReadArgs; each other command has its own argument
 * type.
 */
#include "workspace/commands.hpp"

#include "core/command_table.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/ws_commands.hpp"

namespace orvu::workspace {

void register_workspace_commands(core::CommandTable& table) {
  table.add<WsListArgs>("ws_list", ws_list);
  table.add<WsReadArgs>("ws_read", ws_read);
  table.add<WsReadArgs>("ws_read_binary", ws_read_binary);
  table.add<WsWriteArgs>("ws_write", ws_write);
  table.add<WsWriteBinaryArgs>("ws_write_binary", ws_write_binary);
  table.add<WsMkdirArgs>("ws_mkdir", ws_mkdir);
  table.add<WsDeleteArgs>("ws_delete", ws_delete);
  table.add<WsRenameArgs>("ws_rename", ws_rename);
  table.add<WsSearchArgs>("ws_search", ws_search);
  table.add<WsGrepArgs>("ws_grep", ws_grep);
  table.add<FileReadArgs>("file_read", file_read);
  table.add<FileSaveArgs>("file_save", file_save);
  table.add<FileDeleteArgs>("file_delete", file_delete);
  table.add<ExportWriteArgs>("export_write_file", export_write_file);
  table.add<ExportWriteBinaryArgs>("export_write_binary", export_write_binary);
  table.add<ExportPdfArgs>("export_pdf_native", export_pdf_native);
  table.add<FileOpenArgs>("file_open_native", file_open_native);
}

}  // namespace orvu::workspace
