// The case content merge: a case's JSON list columns (hypotheses, findings, steps, ranking
// history, gate log, named sections) merged item by item against the base copy, with every merged
// hypothesis given one unique id and every reference to a hypothesis re-pointed at it.
//
// Thread safety: a pure function.
#pragma once

#include <nlohmann/json.hpp>

namespace orvu::syncimport {

// The columns this merge settled, among "gate_log", "custom_sections", "reasoning_chain",
// "hypothesis", "confidence", "evidence", "suggested_steps" and "hypothesis_class_history". List
// columns are compact JSON text with sorted object keys; "hypothesis" and "confidence" are JSON
// values. What it cannot read it leaves out, for the column rule of the field merge.
nlohmann::json merge_investigation_json(const nlohmann::json& base, const nlohmann::json& local,
                                        const nlohmann::json& remote, bool theirs_wins);

}  // namespace orvu::syncimport
