// Golden bytes of every file kind of a sync folder, the readers' refusals, and the value
// conversions of the record codec.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/json_writer.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/reports.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

// Runs f and expects an AppError of kind Json, returning its detail text; when nothing is thrown
// it adds a failure and returns an empty string, so checks for a non-empty detail fail too.
std::string json_error(auto&& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Json);
    return e.detail();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(RecordFiles, RecordGoldenBytes) {
  Record r;
  r.table = "kb_nodes";
  r.id = "n1";
  r.ts = "2026-01-02T03:04:05.678Z";
  r.machine = "m-1";
  r.row = json::parse(
      R"({"title":"Pump \"A\"\n","id":"n1","score":2.0,"n":-3,"big":18446744073709551615,
                         "blob":{"$b64":"AAEC"},"none":null,"tab":"a\tb\u0001","é":"ü"})");
  EXPECT_EQ(write_record_file(r),
            "{\n"
            "  \"table\": \"kb_nodes\",\n"
            "  \"id\": \"n1\",\n"
            "  \"ts\": \"2026-01-02T03:04:05.678Z\",\n"
            "  \"machine\": \"m-1\",\n"
            "  \"row\": {\n"
            "    \"big\": 18446744073709551615,\n"
            "    \"blob\": {\n"
            "      \"$b64\": \"AAEC\"\n"
            "    },\n"
            "    \"id\": \"n1\",\n"
            "    \"n\": -3,\n"
            "    \"none\": null,\n"
            "    \"score\": 2.0,\n"
            "    \"tab\": \"a\\tb\\u0001\",\n"
            "    \"title\": \"Pump \\\"A\\\"\\n\",\n"
            "    \"é\": \"ü\"\n"
            "  }\n"
            "}");
  // An unset ts is written as null, not left out, and an empty row stays {} on one line.
  r.ts.reset();
  r.row = json::object();
  EXPECT_EQ(write_record_file(r),
            "{\n  \"table\": \"kb_nodes\",\n  \"id\": \"n1\",\n  \"ts\": null,\n  \"machine\": "
            "\"m-1\",\n  \"row\": {}\n}");
}

TEST(RecordFiles, SmallFilesGoldenBytes) {
  // An unset machine is written as null; the id keeps its "|" inside the file, though its path
  // replaces it.
  EXPECT_EQ(write_tombstone_file({"kb_nodes", "a|b", "2026-01-01T00:00:00.000Z", std::nullopt}),
            "{\n  \"table\": \"kb_nodes\",\n  \"id\": \"a|b\",\n  \"deleted_at\": "
            "\"2026-01-01T00:00:00.000Z\",\n  \"machine\": null\n}");
  EXPECT_EQ(write_restore_file({"kb_nodes", "x", "t", "m"}),
            "{\n  \"table\": \"kb_nodes\",\n  \"id\": \"x\",\n  \"restored_at\": \"t\",\n  "
            "\"machine\": \"m\"\n}");
  // Positional fields in order: table, id, to_space, space_name, role, moved_at, machine.
  EXPECT_EQ(write_move_file({"machine", "eq", "team", "Team", "member", "t", std::nullopt}),
            "{\n  \"table\": \"machine\",\n  \"id\": \"eq\",\n  \"to_space\": \"team\",\n  "
            "\"space_name\": \"Team\",\n  \"role\": \"member\",\n  \"moved_at\": \"t\",\n  "
            "\"machine\": null\n}");
  EXPECT_EQ(write_machine_file({"0.3.2", "id1", "t", "Lab PC"}),
            "{\n  \"app_version\": \"0.3.2\",\n  \"id\": \"id1\",\n  \"last_export\": \"t\",\n  "
            "\"name\": \"Lab PC\"\n}");
  // The parts index alone is written compact on one line, with parts before size.
  EXPECT_EQ(write_parts_index({2, 41943041}), R"({"parts":2,"size":41943041})");
}

TEST(RecordFiles, DescriptionFilesGoldenBytes) {
  Manifest m;
  m.format = 2;
  m.app_version = "0.3.2";
  m.org_id = "o";
  m.machine = {"mid", "PC", "2026-01-01T00:00:00.000Z"};
  m.exported_at = "2026-02-01T00:00:00.000Z";
  // manifest_counts of an empty input yields all six counts as zero, written in alphabetical
  // order.
  m.counts = manifest_counts({});
  EXPECT_EQ(write_manifest(m),
            "{\n"
            "  \"format\": 2,\n"
            "  \"app_version\": \"0.3.2\",\n"
            "  \"org_id\": \"o\",\n"
            "  \"machine\": {\n"
            "    \"id\": \"mid\",\n"
            "    \"name\": \"PC\",\n"
            "    \"created_at\": \"2026-01-01T00:00:00.000Z\"\n"
            "  },\n"
            "  \"exported_at\": \"2026-02-01T00:00:00.000Z\",\n"
            "  \"counts\": {\n"
            "    \"attachments\": 0,\n"
            "    \"documents\": 0,\n"
            "    \"figures\": 0,\n"
            "    \"records\": 0,\n"
            "    \"tombstones\": 0,\n"
            "    \"workspace_files\": 0\n"
            "  }\n"
            "}");
  // read_manifest reads back what write_manifest wrote, nested machine included.
  EXPECT_EQ(read_manifest(write_manifest(m)).machine.name, "PC");

  // An empty created_by is written as "", not left out.
  EXPECT_EQ(write_space_file({1, "s", "Fab", "", "2026"}),
            "{\n  \"format\": 1,\n  \"space_id\": \"s\",\n  \"name\": \"Fab\",\n  \"created_by\": "
            "\"\",\n  \"created_at\": \"2026\"\n}");
  EXPECT_EQ(write_name_file({"Fab 2", "t"}),
            "{\n  \"name\": \"Fab 2\",\n  \"changed_at\": \"t\"\n}");

  // Unlike the tombstone's machine, the member file's unset github and left_at are left out
  // entirely, not written as null.
  MemberFile member{"u 1/x", "Ann", "owner", "active", "j", "u", std::nullopt, std::nullopt};
  EXPECT_EQ(write_member_file(member),
            "{\n  \"user_id\": \"u 1/x\",\n  \"display_name\": \"Ann\",\n  \"role\": \"owner\",\n  "
            "\"status\": \"active\",\n  \"joined_at\": \"j\",\n  \"updated_at\": \"u\"\n}");
  member.github = "ann";
  member.left_at = "l";
  const std::string with = write_member_file(member);
  // Once set, github and then left_at follow updated_at; with github unset, left_at alone follows
  // it.
  EXPECT_NE(with.find("\"updated_at\": \"u\",\n  \"github\": \"ann\",\n  \"left_at\": \"l\"\n}"),
            std::string::npos);
  member.github.reset();
  EXPECT_NE(write_member_file(member).find("\"updated_at\": \"u\",\n  \"left_at\": \"l\"\n}"),
            std::string::npos);
  // Both the space and the slash of the user id become underscores in the file name.
  EXPECT_EQ(member_path("u 1/x"), "members/u_1_x.json");

  EXPECT_EQ(texts::README.substr(0, 12), "# Orvu sync\n");
  // The README begins with its heading line and holds exactly nine newlines.
  EXPECT_EQ(std::count(texts::README.begin(), texts::README.end(), '\n'), 9);
}

TEST(RecordFiles, Paths) {
  // "|", spaces and "/" in an id all become "_" in the file name.
  EXPECT_EQ(record_path("investigation_links", "A1|node|B2|evidence"),
            "records/investigation_links/A1_node_B2_evidence.json");
  EXPECT_EQ(tombstone_path("kb_nodes", "a b"), "tombstones/kb_nodes/a_b.json");
  EXPECT_EQ(machine_path("m/1"), "machines/m_1.json");
  // Part numbers are zero-padded to three digits; a wider number such as 1000 is written in full.
  EXPECT_EQ(part_path("files/documents/a.pdf", 0), "files/documents/a.pdf.part-000");
  EXPECT_EQ(part_path("x", 1000), "x.part-1000");
  EXPECT_EQ(parts_index_path("x"), "x.parts.json");
  // Both backslash and slash split the path; a path ending in a separator gives an empty name.
  EXPECT_EQ(path_file_name("C:\\docs\\a.pdf"), "a.pdf");
  EXPECT_EQ(path_file_name("/a/b.pdf"), "b.pdf");
  EXPECT_EQ(path_file_name("plain"), "plain");
  EXPECT_EQ(path_file_name("dir/"), "");
}

TEST(RecordFiles, RecordIds) {
  static constexpr std::string_view one[] = {"id"};
  static constexpr std::string_view four[] = {"investigation_id", "entity_type", "entity_id",
                                              "link_role"};
  // With one key column, a string is used as is, a number or a bool becomes its JSON text, and a
  // null or absent value gives no id.
  EXPECT_EQ(record_id_of_row(one, json{{"id", "x"}}), "x");
  EXPECT_EQ(record_id_of_row(one, json{{"id", 7}}), "7");
  EXPECT_EQ(record_id_of_row(one, json{{"id", true}}), "true");
  EXPECT_EQ(record_id_of_row(one, json{{"id", nullptr}}), std::nullopt);
  EXPECT_EQ(record_id_of_row(one, json{{"other", "x"}}), std::nullopt);
  // Several key columns are joined with "|" in the order of the column list, not the row's key
  // order.
  EXPECT_EQ(record_id_of_row(four, json{{"investigation_id", "A1"},
                                        {"entity_type", "node"},
                                        {"entity_id", "B2"},
                                        {"link_role", "evidence"}}),
            "A1|node|B2|evidence");
  EXPECT_EQ(json_str_field(json{{"a", "t"}, {"b", 1}}, "a"), "t");
  // Only string values count: a number gives nothing, and so does an absent field name.
  EXPECT_EQ(json_str_field(json{{"a", "t"}, {"b", 1}}, "b"), std::nullopt);
  EXPECT_EQ(json_str_field(json{{"a", "t"}}, std::optional<std::string_view>{}), std::nullopt);
}

TEST(RecordFiles, ReaderRefusals) {
  // Fields may come in any order, a missing ts reads as unset, and unknown fields such as "extra"
  // are ignored.
  const std::string good = R"({"row":{"id":"x"},"machine":"m","id":"x","table":"kb_nodes"})";
  Record r = read_record_file(good);
  EXPECT_EQ(r.table, "kb_nodes");
  EXPECT_FALSE(r.ts.has_value());
  EXPECT_EQ(read_record_file(R"({"table":"t","id":"i","machine":"m","row":{},"extra":[1]})").id,
            "i");

  struct Case {
    const char* bytes;
    const char* message;
  };
  // Each case pairs bytes with the exact detail text. A repeated key is refused inside row as well
  // as at the top, and unlike tombstones a record cannot be read from an array.
  const Case cases[] = {
      {R"({"id":"x","machine":"m","row":{}})", "missing field `table`"},
      {R"({"table":"t","id":"x","row":{}})", "missing field `machine`"},
      {R"({"table":"t","id":"x","machine":"m"})", "missing field `row`"},
      {R"({"table":"t","table":"u","id":"x","machine":"m","row":{}})", "duplicate field `table`"},
      {R"({"table":"t","id":"x","machine":"m","row":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"table":"t","id":"x","machine":"m","row":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"table":5,"id":"x","machine":"m","row":{}})",
       "invalid type: integer `5`, expected a string"},
      {R"(["t","x",null,"m",{}])", "invalid type: sequence, expected struct Record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(json_error([&] { read_record_file(c.bytes); }), c.message);
  }
  // Trailing text, a byte-order mark and runaway nesting never parse.
  for (std::string bad :
       {good + "x", "\xEF\xBB\xBF" + good, std::string(200, '[') + std::string(200, ']')}) {
    EXPECT_FALSE(json_error([&] { read_record_file(bad); }).empty());
  }
  // deleted_at is required but machine is not; an absent machine reads as unset.
  EXPECT_EQ(json_error([&] { read_tombstone_file(R"({"table":"t","id":"x"})"); }),
            "missing field `deleted_at`");
  EXPECT_EQ(read_tombstone_file(R"({"table":"t","id":"x","deleted_at":"d"})").machine,
            std::nullopt);
  EXPECT_EQ(json_error([&] { read_name_file(R"({"name":"n"})"); }), "missing field `changed_at`");
}

TEST(RecordFiles, TombstoneAsAnArrayOfItsValues) {
  // The array form is read by position: table, id, deleted_at, machine.
  const Tombstone t = read_tombstone_file(R"(["kb_nodes","n1","2026-03-01T10:00:00.000Z","m"])");
  EXPECT_EQ(t.table, "kb_nodes");
  EXPECT_EQ(t.id, "n1");
  EXPECT_EQ(t.deleted_at, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(t.machine, "m");
  // Three elements read with machine unset; two are refused with the count of four, and so are
  // five elements or a bare string.
  EXPECT_EQ(read_tombstone_file(R"(["kb_nodes","n1","d"])").machine, std::nullopt);
  EXPECT_EQ(json_error([&] { read_tombstone_file(R"(["kb_nodes","n1"])"); }),
            "invalid length 2, expected struct Tombstone with 4 elements");
  EXPECT_FALSE(json_error([&] { read_tombstone_file(R"(["t","i","d","m","x"])"); }).empty());
  EXPECT_FALSE(json_error([&] { read_tombstone_file(R"("t")"); }).empty());
}

TEST(RecordFiles, FormatRefusals) {
  // A repository at format 3 is accepted and 4 is refused with the format named in the message.
  EXPECT_EQ(manifest_format_refusal(3, FormatReader::Repository), std::nullopt);
  EXPECT_EQ(manifest_format_refusal(4, FormatReader::Repository),
            "This repository was made by a newer Orvu (format 4). Update Orvu, then sync.");
  // The bundle reader has its own wording, ending in importing instead of syncing.
  EXPECT_EQ(manifest_format_refusal(9, FormatReader::Bundle),
            "This bundle was made by a newer Orvu (format 9). Update Orvu, then import it.");
  // A space format of 2 is already refused, with the space format named in the message.
  EXPECT_EQ(space_format_refusal(2),
            "This repository was made by a newer Orvu (space format 2). Update Orvu, then sync.");
}

TEST(ColumnValue, FromJson) {
  // An object whose only key is $b64 holding valid base64 becomes a blob of the decoded bytes.
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"$b64":"AAEC"})")),
            ColumnValue(SqlBlob{std::string("\0\1\2", 3)}));
  // Base64 with a bad length or bad padding gives SQL null, while a non-string or empty $b64 gives
  // an empty blob.
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"$b64":"AAE"})")), ColumnValue(SqlNullValue{}));
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"$b64":"AAF="})")), ColumnValue(SqlNullValue{}));
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"$b64":5})")), ColumnValue(SqlBlob{}));
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"$b64":""})")), ColumnValue(SqlBlob{}));
  // An object with any other key is not a blob: it is stored as compact JSON text with its keys
  // sorted.
  EXPECT_EQ(json_to_sql_value(json::parse(R"({"z":1,"$b64":"AA=="})")),
            ColumnValue(std::string(R"({"$b64":"AA==","z":1})")));
  // An integer above the 64-bit signed range becomes the nearest double, while the signed maximum
  // stays an integer.
  EXPECT_EQ(json_to_sql_value(json::parse("18446744073709551615")),
            ColumnValue(1.8446744073709552e19));
  EXPECT_EQ(json_to_sql_value(json::parse("9223372036854775807")),
            ColumnValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(json_to_sql_value(json::parse("-5")), ColumnValue(std::int64_t{-5}));
  EXPECT_EQ(json_to_sql_value(json::parse("2.0")), ColumnValue(2.0));
  // true becomes the integer 1, an array becomes its compact JSON text, and JSON null becomes SQL
  // null.
  EXPECT_EQ(json_to_sql_value(json(true)), ColumnValue(std::int64_t{1}));
  EXPECT_EQ(json_to_sql_value(json::parse("[1,2]")), ColumnValue(std::string("[1,2]")));
  EXPECT_EQ(json_to_sql_value(json::parse(R"("t")")), ColumnValue(std::string("t")));
  EXPECT_EQ(json_to_sql_value(json(nullptr)), ColumnValue(SqlNullValue{}));
}

// Storage class survives the trip through the file's bytes: what the writer writes, the reader
// turns back into the same SQLite value.
TEST(ColumnValue, RoundTripThroughFileBytes) {
  // The values cover integer and real edges such as the smallest int64, -0.0, a subnormal, 1e300
  // and reals needing many digits, plus text with escapes and empty and binary blobs.
  const ColumnValue values[] = {
      SqlNullValue{},
      std::int64_t{0},
      std::int64_t{std::numeric_limits<std::int64_t>::min()},
      2.0,
      -0.0,
      0.1,
      1e300,
      5e-324,
      1.0 / 3.0,
      123456789012345678.0,
      std::string("plain"),
      std::string("line\nbreak \"q\" \\ \x7f"),
      SqlBlob{},
      SqlBlob{std::string("\0\xff\x10 binary", 10)},
  };
  for (const ColumnValue& v : values) {
    const json row{{"c", sql_value_to_json(v)}};
    const std::string bytes = to_pretty_json(row);
    // The reader's own parser is used, so the test covers the same path as an import.
    const ColumnValue back = json_to_sql_value(parse_sync_json(bytes).at("c"));
    // The variant index is checked on its own so that 2.0 must come back as a double, not as the
    // integer 2.
    EXPECT_EQ(back.index(), v.index()) << bytes;
    EXPECT_EQ(back, v) << bytes;
    if (auto* d = std::get_if<double>(&v)) {
      // -0.0 compares equal to 0.0, so its sign is checked separately.
      EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(back)));
    }
  }
  // NaN and infinity have no JSON form: null, so the next export compares equal only to null.
  EXPECT_TRUE(sql_value_to_json(std::nan("")).is_null());
  // Infinity likewise has no JSON form and becomes null.
  EXPECT_TRUE(sql_value_to_json(std::numeric_limits<double>::infinity()).is_null());
  // Invalid UTF-8 becomes U+FFFD; the bytes written are valid UTF-8.
  EXPECT_EQ(sql_value_to_json(std::string("a\xff")).get<std::string>(), "a\xEF\xBF\xBD");
}

// Each real is appended after a space into one buffer, so the expected string holds all seven in
// input order.
TEST(JsonWriter, RealsAndStyles) {
  std::string out;
  for (double d : {2.0, 0.1, 1e20, 1e-7, -0.0, 1.5, 100.0}) {
    out += ' ';
    append_json_real(out, d);
  }
  // Whole reals keep ".0", exponents use a sign and at least two digits, as in 1e+20 and 1e-07,
  // and -0.0 keeps its sign.
  EXPECT_EQ(out, " 2.0 0.1 1e+20 1e-07 -0.0 1.5 100.0");
  const json v = json::parse(R"({"b":[1,{"c":[]}],"a":{}})");
  // Plain json objects come out with sorted keys, and empty containers stay {} or [] inline, even
  // in the pretty form.
  EXPECT_EQ(to_compact_json(v), R"({"a":{},"b":[1,{"c":[]}]})");
  EXPECT_EQ(to_pretty_json(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ]\n}");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  // ordered_json keeps insertion order, so z stays before a.
  EXPECT_EQ(to_compact_json(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace orvu::syncfmt

namespace orvu::syncfmt {
namespace {

TEST(Reports, TextAndValueForms) {
  ExportReport r;
  r.per_table = {{"kb_nodes", 2}, {"chat_sessions", 1}};
  r.records = 3;
  r.missing_files = {"documents/x.pdf"};
  const nlohmann::ordered_json text = export_report_text_form(r);
  // The text form is ordered: records comes first, and per_table is sorted by table name whatever
  // the input order.
  EXPECT_EQ(text.begin().key(), "records");
  EXPECT_EQ(text.at("per_table").begin().key(), "chat_sessions");
  // The value form's keys come out sorted, so written compactly it begins with attachments; the
  // text form holds fifteen keys.
  EXPECT_EQ(to_compact_json(report_value_form(text)).substr(0, 15), R"({"attachments":)");
  EXPECT_EQ(text.size(), 15u);

  SyncRunReport run;
  run.mode = "sync";
  run.export_report = r;
  nlohmann::ordered_json form = sync_run_report_text_form(run);
  // Without host member data that key is left out, while an absent import or commit is kept as
  // null.
  EXPECT_FALSE(form.contains("host_members"));
  EXPECT_TRUE(form.at("import").is_null());
  EXPECT_TRUE(form.at("commit").is_null());
  EXPECT_EQ(form.at("export").at("records"), 3);
  std::vector<std::string> keys;
  for (auto it = form.begin(); it != form.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "mode", "started_at", "fetched", "merged", "conflicts_resolved", "import", "export",
                "committed", "commit", "pushed", "pull_recommended", "warnings", "duration_ms"}));
  // Host member fields keep the order listed, stale, my_role, my_login, and an unset my_role is
  // written as null.
  run.host_members = HostMembersReport{3, false, std::nullopt, "ann"};
  form = sync_run_report_text_form(run);
  EXPECT_EQ(to_compact_json(form.at("host_members")),
            R"({"listed":3,"stale":false,"my_role":null,"my_login":"ann"})");
}

}  // namespace
}  // namespace orvu::syncfmt
