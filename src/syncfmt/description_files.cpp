/*
 * Writes and reads the files that describe a space tree. The four writers hand their record to
 * write_pretty_record and the four readers call read_sync_record, so the keys and their order come
 * from each record's fields(). manifest_counts turns the six counters into the map the manifest
 * stores. The refusal functions compare a file's format number with the highest this program reads
 * and pick the message to show.
 */
#include "syncfmt/description_files.hpp"

#include <fmt/format.h>

#include "syncfmt/json_writer.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

// std::map sorts its keys, so the manifest always lists attachments, documents, figures, records,
// tombstones, workspace_files in that order, whatever order they are built in.
std::map<std::string, std::uint64_t> manifest_counts(const ManifestCounts& c) {
  return {{"attachments", c.attachments}, {"documents", c.documents},
          {"figures", c.figures},         {"records", c.records},
          {"tombstones", c.tombstones},   {"workspace_files", c.workspace_files}};
}

std::string write_manifest(const Manifest& manifest) {
  return write_pretty_record(manifest);
}

std::string write_space_file(const SpaceFile& space) {
  return write_pretty_record(space);
}

std::string write_name_file(const NameFile& name) {
  return write_pretty_record(name);
}

std::string write_member_file(const MemberFile& member) {
  return write_pretty_record(member);
}

Manifest read_manifest(std::string_view bytes) {
  return read_sync_record<Manifest>(bytes);
}

SpaceFile read_space_file(std::string_view bytes) {
  return read_sync_record<SpaceFile>(bytes);
}

NameFile read_name_file(std::string_view bytes) {
  return read_sync_record<NameFile>(bytes);
}

MemberFile read_member_file(std::string_view bytes) {
  return read_sync_record<MemberFile>(bytes);
}

// Any format up to MANIFEST_FORMAT_MAX is accepted and gives none; one above it gives the bundle
// or the repository message, with that number filled in.
std::optional<std::string> manifest_format_refusal(std::uint64_t format, FormatReader reader) {
  if (format <= MANIFEST_FORMAT_MAX) return std::nullopt;
  if (reader == FormatReader::Bundle) return fmt::format(texts::NEWER_BUNDLE, format);
  return fmt::format(texts::NEWER_REPOSITORY, format);
}

// Same rule for space.json, against its own limit and with its own message.
std::optional<std::string> space_format_refusal(std::uint64_t format) {
  if (format <= SPACE_FILE_FORMAT_MAX) return std::nullopt;
  return fmt::format(texts::NEWER_SPACE_FILE, format);
}

}  // namespace orvu::syncfmt
