#include "syncfmt/description_files.hpp"

#include <fmt/format.h>

#include "syncfmt/json_writer.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

std::map<std::string, std::uint64_t> manifest_counts(const ManifestCounts& c) {
  return {{"attachments", c.attachments}, {"documents", c.documents},
          {"figures", c.figures},         {"records", c.records},
          {"tombstones", c.tombstones},   {"workspace_files", c.workspace_files}};
}

void write_machine_identity(PrettyObject& parent, std::string_view key,
                            const core::MachineIdentity& identity) {
  parent.nested_key(key);
  PrettyObject nested = PrettyObject::nested_in(parent);
  nested.field("id", identity.id);
  nested.field("name", identity.name);
  nested.field("created_at", identity.created_at);
  nested.close();
}

std::string write_manifest(const Manifest& m) {
  std::string out;
  PrettyObject o(out, 0);
  o.format_field(m.format);
  o.field("app_version", m.app_version);
  o.field("org_id", m.org_id);
  write_machine_identity(o, "machine", m.machine);
  o.field("exported_at", m.exported_at);
  o.nested_key("counts");
  PrettyObject counts = PrettyObject::nested_in(o);
  for (const auto& [name, n] : m.counts) counts.uint_field(name, n);
  counts.close();
  o.close();
  return out;
}

std::string write_space_file(const SpaceFile& s) {
  std::string out;
  PrettyObject o(out, 0);
  o.format_field(s.format);
  o.field("space_id", s.space_id);
  o.field("name", s.name);
  o.field("created_by", s.created_by);
  o.field("created_at", s.created_at);
  o.close();
  return out;
}

std::string write_name_file(const NameFile& n) {
  std::string out;
  PrettyObject o(out, 0);
  o.field("name", n.name);
  o.field("changed_at", n.changed_at);
  o.close();
  return out;
}

std::string write_member_file(const MemberFile& m) {
  std::string out;
  PrettyObject o(out, 0);
  o.field("user_id", m.user_id);
  o.field("display_name", m.display_name);
  o.field("role", m.role);
  o.field("status", m.status);
  o.field("joined_at", m.joined_at);
  o.field("updated_at", m.updated_at);
  if (m.github) o.field("github", *m.github);
  if (m.left_at) o.field("left_at", *m.left_at);
  o.close();
  return out;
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

std::optional<std::string> manifest_format_refusal(std::uint64_t format, FormatReader reader) {
  if (format <= MANIFEST_FORMAT_MAX) return std::nullopt;
  if (reader == FormatReader::Bundle) return fmt::format(texts::NEWER_BUNDLE, format);
  return fmt::format(texts::NEWER_REPOSITORY, format);
}

std::optional<std::string> space_format_refusal(std::uint64_t format) {
  if (format <= SPACE_FILE_FORMAT_MAX) return std::nullopt;
  return fmt::format(texts::NEWER_SPACE_FILE, format);
}

}  // namespace orvu::syncfmt
