// Registers the workspace, application data file, export and file opening commands.
#include "app/command_table.hpp"
#include "app/registration.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/ws_commands.hpp"

namespace orvu::workspace {

namespace {

// A command whose body takes its one argument record under "args".
template <class Args, class Body>
void add(app::CommandTable& table, std::string_view name, Body body) {
  table.add(name, [body](const core::CallArgs& args, core::CallContext&) {
    return body(args.get<Args>("args"));
  });
}

}  // namespace

void register_commands(app::CommandTable& table) {
  add<WsListArgs>(table, "ws_list", ws_list);
  add<WsReadArgs>(table, "ws_read", ws_read);
  add<WsReadArgs>(table, "ws_read_binary", ws_read_binary);
  add<WsWriteArgs>(table, "ws_write", ws_write);
  add<WsWriteBinaryArgs>(table, "ws_write_binary", ws_write_binary);
  add<WsMkdirArgs>(table, "ws_mkdir", ws_mkdir);
  add<WsDeleteArgs>(table, "ws_delete", ws_delete);
  add<WsRenameArgs>(table, "ws_rename", ws_rename);
  add<WsSearchArgs>(table, "ws_search", ws_search);
  add<WsGrepArgs>(table, "ws_grep", ws_grep);
  add<FileReadArgs>(table, "file_read", file_read);
  add<FileSaveArgs>(table, "file_save", file_save);
  add<FileDeleteArgs>(table, "file_delete", file_delete);
  add<ExportWriteArgs>(table, "export_write_file", export_write_file);
  add<ExportWriteBinaryArgs>(table, "export_write_binary", export_write_binary);
  add<ExportPdfArgs>(table, "export_pdf_native", export_pdf_native);
  add<FileOpenArgs>(table, "file_open_native", file_open_native);
}

}  // namespace orvu::workspace
