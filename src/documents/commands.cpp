/*
 * Registers every document, photo and attachment command in the command table under its command
 * name. Each entry pairs the argument record the table decodes from a request with the function
 * that handles it. Three attachment commands share AttachmentFileArgs because they need the same
 * fields.
 */
#include "documents/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "documents/attachment_commands.hpp"
#include "documents/photo_commands.hpp"
#include "documents/reader_commands.hpp"

namespace orvu::documents {

void register_documents_commands(core::CommandTable& table) {
  table.add<DocReadUnitsArgs>("doc_read_units", doc_read_units);
  table.add<PdfRenderPageArgs>("pdf_render_page", pdf_render_page);
  table.add<RenderDocImageArgs>("render_doc_image", render_doc_image);
  table.add<FileHashArgs>("file_hash", file_hash);
  table.add<FileExtractTextArgs>("file_extract_text", file_extract_text);
  table.add<PhotoStageArgs>("photo_stage_one", photo_stage_one);
  table.add<PhotoAssembleArgs>("photo_assemble", photo_assemble);
  table.add<PhotoCleanupArgs>("photo_cleanup", photo_cleanup);
  table.add<AttachmentSaveArgs>("attachment_save", attachment_save);
  // Register, read_base64 and extract all decode the same record, so a request for any of them
  // must carry session_id, id and filename.
  table.add<AttachmentFileArgs>("attachment_register", attachment_register);
  table.add<AttachmentFileArgs>("attachment_read_base64", attachment_read_base64);
  table.add<AttachmentReadRelativeArgs>("attachment_read_relative", attachment_read_relative);
  table.add<AttachmentFileArgs>("attachment_extract", attachment_extract);
  table.add<AttachmentDeleteArgs>("attachment_delete", attachment_delete);
}

}  // namespace orvu::documents
