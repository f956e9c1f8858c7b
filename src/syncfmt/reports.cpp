/*
 * Builds the text forms of the reports as ordered JSON and converts a text form into the value
 * form. The export report is written from its fields() list. The sync run report is assembled key
 * by key, so its key order is the order of the assignments below.
 */
#include "syncfmt/reports.hpp"

namespace orvu::syncfmt {

nlohmann::ordered_json export_report_text_form(const ExportReport& report) {
  return json::write(report);
}

nlohmann::ordered_json sync_run_report_text_form(const SyncRunReport& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["mode"] = r.mode;
  o["started_at"] = r.started_at;
  o["fetched"] = r.fetched;
  o["merged"] = r.merged;
  o["conflicts_resolved"] = r.conflicts_resolved;
  // An absent import, export or commit is written as null; only host_members is left out when
  // absent.
  o["import"] = r.import ? *r.import : nlohmann::ordered_json(nullptr);
  o["export"] =
      r.export_report ? export_report_text_form(*r.export_report) : nlohmann::ordered_json(nullptr);
  o["committed"] = r.committed;
  o["commit"] = r.commit ? nlohmann::ordered_json(*r.commit) : nlohmann::ordered_json(nullptr);
  o["pushed"] = r.pushed;
  o["pull_recommended"] = r.pull_recommended;
  o["warnings"] = r.warnings;
  o["duration_ms"] = r.duration_ms;
  if (r.host_members) o["host_members"] = json::write(*r.host_members);
  return o;
}

// The unordered json sorts keys as they are inserted, which gives byte order at every level.
nlohmann::json report_value_form(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = report_value_form(*it);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(report_value_form(e));
    return out;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    // Null and any other remaining type become null.
    default:
      return nullptr;
  }
}

}  // namespace orvu::syncfmt
