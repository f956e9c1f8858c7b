// The texts that the document, photo and attachment commands show or log, and their log targets.
#pragma once

#include <string_view>

namespace orvu::documents {

// units.cpp passes TARGET_READERS as the first argument of log::warn, ahead of a message text from
// this file and its values; the other three targets have the same form for the files, attachment
// and photo document commands.
inline constexpr std::string_view TARGET_READERS = "orvu_desktop_lib::commands::readers";
inline constexpr std::string_view TARGET_FILES = "orvu_desktop_lib::commands::files";
inline constexpr std::string_view TARGET_ATTACHMENTS = "orvu_desktop_lib::commands::attachments";
inline constexpr std::string_view TARGET_PHOTO = "orvu_desktop_lib::commands::photo_doc";

// PDF engine.
inline constexpr std::string_view ENGINE_UNAVAILABLE = "pdfium unavailable: {}";
// Like ENGINE_UNAVAILABLE, with a second value in parentheses after the reason.
inline constexpr std::string_view ENGINE_UNAVAILABLE_IN = "pdfium unavailable: {} ({})";
// units.cpp logs this when EngineSession::bind returns no engine, filling its one placeholder with
// the reason bind wrote, and then reads the pages with the object parser instead.
inline constexpr std::string_view ENGINE_MISSING_WARNING =
    "PDF engine not available ({}); reading PDF text with the object parser";
inline constexpr std::string_view FAILED_TO_LOAD_PDF = "Failed to load PDF: {}";
inline constexpr std::string_view PAGE_UNAVAILABLE = "Page {} unavailable: {}";
inline constexpr std::string_view RENDER_FAILED = "Render failed: {}";
// Why the engine's host process ended while it worked on a file.
inline constexpr std::string_view ENGINE_OUT_OF_TIME =
    "the PDF engine did not answer within {} seconds on this file and was stopped";
// ENGINE_OUT_OF_TIME is about waiting for an answer and this text about working time; both take a
// count of seconds.
inline constexpr std::string_view ENGINE_OUT_OF_WORK =
    "the PDF engine worked more than {} seconds on this file and was stopped";
// Takes the memory limit in MiB, not in bytes.
inline constexpr std::string_view ENGINE_OUT_OF_MEMORY =
    "the PDF engine needed more than its {} MiB of memory for this file and was stopped";
// Takes a description of the crash, printed in parentheses.
inline constexpr std::string_view ENGINE_CRASHED = "the PDF engine crashed on this file ({})";
// Takes the exit status the engine ended with.
inline constexpr std::string_view ENGINE_EXITED =
    "the PDF engine ended unexpectedly on this file (exit status {})";
inline constexpr std::string_view ENGINE_UNREADABLE =
    "the PDF engine answered unreadably and was stopped";
inline constexpr std::string_view ENGINE_HOST_FAILED = "the engine host could not be started: {}";
inline constexpr std::string_view ENGINE_HOST_MISSING = "the engine host {} was not found";

// Document units.
inline constexpr std::string_view UNSUPPORTED_FORMAT = "Unsupported format: .{}";
// read_utf8_file fills this with the reading error's detail, or with a fixed sentence when the
// bytes are not valid UTF-8, so both failures read alike.
inline constexpr std::string_view FAILED_UTF8 = "Failed to read file as UTF-8: {}";
// Pages and text parts take the 1-based unit number, sheets take the sheet name, and
// LABEL_DOCUMENT and LABEL_IMAGE label the single unit of a short text file or a picture.
inline constexpr std::string_view LABEL_PAGE = "Page {}";
inline constexpr std::string_view LABEL_SLIDE = "Slide {}";
inline constexpr std::string_view LABEL_SHEET = "Sheet: {}";
inline constexpr std::string_view LABEL_PART = "Part {}";
inline constexpr std::string_view LABEL_DOCUMENT = "Document";
inline constexpr std::string_view LABEL_IMAGE = "Image";

// Office packages and workbooks.
inline constexpr std::string_view DOCX_NOT_ZIP = "Failed to open DOCX as zip: {}";
inline constexpr std::string_view DOCX_NO_DOCUMENT = "Failed to find word/document.xml in DOCX: {}";
inline constexpr std::string_view DOCX_READ_FAILED = "Failed to read document.xml: {}";
inline constexpr std::string_view PPTX_NOT_ZIP = "Failed to open PPTX as zip: {}";
// Two values: which part is missing and why.
inline constexpr std::string_view PART_MISSING = "Missing {}: {}";
// Two values: the part being parsed and the parser's message.
inline constexpr std::string_view XML_PARSE_ERROR = "XML parse error in {}: {}";
// Newlines on both sides set the heading on a line of its own between the text before and after
// it.
inline constexpr std::string_view SPEAKER_NOTES = "\n[Speaker notes]\n";
inline constexpr std::string_view SHEET_OPEN_FAILED = "Failed to open spreadsheet: {}";
// read_sheet_units uses this when the error names a sheet and SHEET_OPEN_FAILED when it does not;
// a sheet "Q1" failing with "bad cell" reads "Sheet 'Q1' unreadable: bad cell".
inline constexpr std::string_view SHEET_UNREADABLE = "Sheet '{}' unreadable: {}";
// Take the number of rows, or of columns, left out of the text.
inline constexpr std::string_view SHEET_TRUNCATED =
    "(truncated: {} more rows; full data available on demand)";
inline constexpr std::string_view SHEET_COLUMNS_TRUNCATED =
    "(truncated: {} more columns; full data available on demand)";
inline constexpr std::string_view SHEET_CUT =
    "(truncated: the workbook holds more than is read of one; full data available on demand)";
// Takes the largest number of sheets accepted.
inline constexpr std::string_view SHEET_LIST_TOO_LARGE =
    "the workbook lists more than {} sheets, or longer sheet names than a workbook holds";
inline constexpr std::string_view CANNOT_DETECT_FORMAT = "Cannot detect file format";
// zip_package.cpp fills this with the entry name and MAX_ENTRY_BYTES shifted right by 20, that is
// whole MiB rounded down.
inline constexpr std::string_view ENTRY_TOO_LARGE =
    "the entry {} unpacks to more than {} MiB, which is more than an Office part may hold";
// Takes the entry name and the size in bytes the archive declares for it; zip_package.cpp raises
// it once more bytes than that have been inflated.
inline constexpr std::string_view ENTRY_LONGER_THAN_DECLARED =
    "the entry {} unpacks to more than the {} bytes it declares";
// A limit in MiB for all the XML of a document together, where ENTRY_TOO_LARGE speaks of one
// entry.
inline constexpr std::string_view DOCUMENT_TOO_LARGE =
    "The document unpacks to more than {} MiB of XML in all, more than is read of one document";
// Takes the number of MiB after which the text was cut.
inline constexpr std::string_view TEXT_CUT =
    "(truncated: the text stops after {} MiB; full data available on demand)";
// xml_events.cpp fills this with MAX_XML_DEPTH itself, a count of levels.
inline constexpr std::string_view XML_TOO_DEEP = "elements nested more than {} deep";
// xml_events.cpp fills this with MAX_XML_TOKEN_BYTES shifted right by 20, so the limit shows in
// whole MiB.
inline constexpr std::string_view XML_TOKEN_TOO_LONG =
    "an XML tag or declaration longer than {} MiB";
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// Pictures.
inline constexpr std::string_view BAD_PAGE_REF = "Bad page ref: {}";
// units.cpp writes the references of PDF pages that hold a picture as page:N; these texts take the
// reference as it was given.
inline constexpr std::string_view PAGE_REF_OUT_OF_RANGE = "Page ref out of range: {}";
inline constexpr std::string_view INVALID_IMAGE_REF = "Invalid image ref";
inline constexpr std::string_view ARCHIVE_OPEN_FAILED = "Failed to open archive: {}";
inline constexpr std::string_view MISSING_MEDIA = "Missing media {}: {}";
inline constexpr std::string_view UNSUPPORTED_IMAGE =
    "Unsupported image format (EMF/WMF and vector media are skipped)";
inline constexpr std::string_view IMAGE_DECODE_FAILED = "Image decode failed: {}";
inline constexpr std::string_view PNG_ENCODE_FAILED = "PNG encode failed: {}";
inline constexpr std::string_view JPEG_ENCODE_FAILED = "JPEG encode failed: {}";
// Only width and height are filled in; the 512 MiB figure is literal text, not a placeholder.
inline constexpr std::string_view IMAGE_TOO_LARGE =
    "{} x {} pixels need more than the 512 MiB allowed for one picture";
// Takes the largest number of scans accepted.
inline constexpr std::string_view JPEG_TOO_MANY_SCANS =
    "the JPEG has more than {} scans, more than any real picture needs";

// Text extraction and the converter.
inline constexpr std::string_view UNSUPPORTED_FILE_FORMAT = "Unsupported file format: .{}";
inline constexpr std::string_view OCR_UNAVAILABLE = "OCR not yet available for Phase 1";
inline constexpr std::string_view NO_PDF_TEXT =
    "(No extractable text found in PDF \u2014 may be image-based)";
inline constexpr std::string_view NO_PPTX_TEXT = "(No extractable text found in PPTX)";
// Page 2 gives "--- Slide 2 ---" with no newlines around it, unlike PAGE_SEPARATOR.
inline constexpr std::string_view SLIDE_HEADING = "--- Slide {} ---";
// For page 3 this gives a blank line, "--- Page 3 ---" and another blank line, which keeps the
// texts of neighbouring pages apart.
inline constexpr std::string_view PAGE_SEPARATOR = "\n\n--- Page {} ---\n\n";
inline constexpr std::string_view FAILED_TO_READ_ENTRY = "Failed to read {}: {}";
inline constexpr std::string_view FAILED_SLIDE_XML = "Failed to read slide XML: {}";
// Takes the number of markdown characters and the number of images.
inline constexpr std::string_view MINERU_SUCCEEDED =
    "MinerU extraction succeeded: {} chars, {} images";
inline constexpr std::string_view MINERU_FELL_BACK =
    "MinerU extraction failed ({}), falling back to basic extraction";
inline constexpr std::string_view MINERU_NOT_INSTALLED =
    "MinerU not installed. Install with: conda create -n mineru python=3.12 && conda run -n "
    "mineru pip install 'mineru[pipeline]'";
inline constexpr std::string_view MINERU_TEMP_FAILED = "Failed to create temp dir: {}";
inline constexpr std::string_view MINERU_RUN_FAILED = "Failed to run MinerU: {}";
// The ten minutes are literal text, not a placeholder.
inline constexpr std::string_view MINERU_TIMED_OUT = "MinerU timed out after 10 minutes";
inline constexpr std::string_view MINERU_FAILED = "MinerU failed: {}";
// Takes the path where the markdown was looked for first and the folder searched after it.
inline constexpr std::string_view MINERU_NO_OUTPUT =
    "MinerU output not found. Expected at {} or anywhere under {}";
inline constexpr std::string_view MINERU_READ_FAILED = "Failed to read MinerU output: {}";
inline constexpr std::string_view MINERU_START = "[MinerU] START: {} -> {}";
// {:.1f} prints the seconds with one decimal, so 12.34 shows as 12.3; the exit code follows.
inline constexpr std::string_view MINERU_FINISHED =
    "[MinerU] Subprocess finished in {:.1f}s, exit code: Some({})";
inline constexpr std::string_view MINERU_FAILED_LOG = "[MinerU] FAILED: {}";
inline constexpr std::string_view MINERU_PRIMARY_MISSING =
    "[MinerU] primary md path missing ({}); scanning output_dir";
// The first two values are printed with nothing between them, followed by a size in bytes.
inline constexpr std::string_view MINERU_DUMP_FILE = "[MinerU dump] {}{} ({} bytes)";
// The same two values as MINERU_DUMP_FILE, ending in a slash and with no size.
inline constexpr std::string_view MINERU_DUMP_FOLDER = "[MinerU dump] {}{}/";
inline constexpr std::string_view MINERU_FALLBACK_MD = "[MinerU] using fallback md path: {}";
// Marks a conversion folder that an answer pointed to, for its later removal.
inline constexpr std::string_view KEPT_CONVERSION_MARK = ".orvu-kept-conversion";
// Takes the path read and the length of the markdown in characters.
inline constexpr std::string_view MINERU_READ_MD = "[MinerU] read markdown from {} ({} chars)";

// Photos.
inline constexpr std::string_view PARENT_TRAVERSAL = "Access denied: parent traversal";
inline constexpr std::string_view INVALID_PATH = "Invalid path";
inline constexpr std::string_view ACCESS_DENIED = "Access denied: path outside app data directory";
inline constexpr std::string_view PHOTO_UNREADABLE = "Could not read the photo: {}";
// Takes the extension without its dot, which the text supplies: "bmp" gives "the image format of
// .bmp is not supported".
inline constexpr std::string_view UNSUPPORTED_PHOTO = "the image format of .{} is not supported";
inline constexpr std::string_view HEIC_CODEC_MISSING =
    "This Linux machine cannot decode HEIC (HEIF codec missing). Export the photo as JPEG, or set "
    "the iPhone camera to Most Compatible.";
// Each HEIC text takes the decoder's message for the step that failed.
inline constexpr std::string_view HEIC_FRAME_FAILED = "HEIC frame read failed: {}";
inline constexpr std::string_view HEIC_CONVERT_FAILED = "HEIC convert failed: {}";
inline constexpr std::string_view HEIC_SIZE_FAILED = "HEIC size read failed: {}";
inline constexpr std::string_view HEIC_PIXEL_FAILED = "HEIC pixel copy failed: {}";
inline constexpr std::string_view HEIC_INVALID_BUFFER = "HEIC decode produced an invalid buffer";
inline constexpr std::string_view NO_PHOTOS = "No photos to assemble";
// Takes the rotation value that was refused.
inline constexpr std::string_view INVALID_ROTATION = "Invalid rotation {}";
inline constexpr std::string_view BAD_STAGED_PAGE = "Bad staged page: {}";
inline constexpr std::string_view REFUSE_CLEANUP = "Refusing to delete outside photo-staging";
// A folder name; REFUSE_CLEANUP names the same folder in its own text, so renaming one means
// changing both.
inline constexpr std::string_view STAGING_FOLDER = "photo-staging";

// Chat attachments.
inline constexpr std::string_view ATTACHMENTS_FOLDER = "chat-attachments";
inline constexpr std::string_view INVALID_IDS = "Invalid attachment id or session id";
inline constexpr std::string_view INVALID_ID = "Invalid id";
inline constexpr std::string_view INVALID_FILENAME = "Invalid filename";
inline constexpr std::string_view INVALID_RELATIVE = "Invalid relative_path";
inline constexpr std::string_view PATH_ESCAPES = "Path escapes attachment directory";
inline constexpr std::string_view ARTIFACT_NOT_FOUND = "attachment artifact: {}";
// Takes the decoder's message.
inline constexpr std::string_view INVALID_BASE64 = "Invalid base64: {}";
inline constexpr std::string_view REGISTER_MISSING =
    "Attachment file not found \u2014 write it before registering";
inline constexpr std::string_view EXTRACT_MISSING = "Attachment file not found: {}";
// A file name, not a message.
inline constexpr std::string_view EXTRACTED_MD = "extracted.md";
// The save and register lines take session, attachment id, file name and size in bytes, in that
// order.
inline constexpr std::string_view LOG_SAVE =
    "[attachment_save] session={} id={} filename={} bytes={}";
inline constexpr std::string_view LOG_REGISTER =
    "[attachment_register] session={} id={} filename={} bytes={}";
inline constexpr std::string_view LOG_EXTRACT_START =
    "[attachment_extract] START session={} id={} ext={}";
// Takes the source path, the destination path and the error.
inline constexpr std::string_view LOG_EXTRACT_COPY_FAILED =
    "[attachment_extract] failed to copy image {} -> {}: {}";
// Takes session, id, markdown character count, image count and page count.
inline constexpr std::string_view LOG_EXTRACT_DONE =
    "[attachment_extract] DONE session={} id={} markdown_chars={} images={} pages={}";
inline constexpr std::string_view LOG_DELETE = "[attachment_delete] session={} id={}";

}  // namespace orvu::documents
