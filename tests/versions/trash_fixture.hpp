// A database with a personal and a team space, and helpers that make and delete manuals,
// pieces of knowledge, links, cases and chats, so the real trash triggers fill the trash.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/sync_lock.hpp"
#include "support/app_fixture.hpp"

namespace orvu::test {

inline constexpr const char* ME = "me";
inline constexpr const char* TEAM = "7d1f3c52-0b8e-4a51-9f3e-2d6c8a4b1e90";

// Base fixture whose SetUp seeds both spaces, the user and the team membership before each test,
// and whose helpers insert rows with only the columns the tests need.
class TrashDb : public ::testing::Test {
 protected:
  void SetUp() override {
    sql_run(
        "INSERT INTO organizations (id, name, slug, kind) VALUES ('me', 'Me', 'me', 'personal'), "
        "(?1, 'Team', 'team', 'team')",
        {TEAM});
    sql_run("INSERT INTO users (id, org_id, name, email) VALUES ('me', 'me', 'Me', 'me@x')");
    sql_run("INSERT INTO space_members (space_id, user_id, role) VALUES (?1, 'me', 'owner')",
            {TEAM});
    // Runs the registry as user ME; TearDown resets it so the context does not leak into the next
    // test.
    core::set_registry_context(std::string(ME));
  }
  void TearDown() override { core::reset_registry_for_testing(); }

  // org is JSON so a test can pass nullptr and store a NULL org_id; name goes into original_name,
  // the title the trash shows for a manual.
  void doc(const std::string& id, const nlohmann::json& org = ME,
           const std::string& name = "Manual.pdf") {
    sql_run(
        "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, uploaded_by) VALUES (?1, ?2, 'f.pdf', ?3, 'application/pdf', '/x', 1, 'me')",
        {id, org, name});
  }
  // A nullptr document gives a node with no manual; the fixed updated_at lets a restore test see
  // it replaced by the clock time.
  void node(const std::string& id, const nlohmann::json& org = ME,
            const nlohmann::json& document = nullptr, const std::string& title = "Node") {
    sql_run(
        "INSERT INTO kb_nodes (id, org_id, document_id, node_type, title, content, updated_at) "
        "VALUES (?1, ?2, ?3, 'fact', ?4, 'c', '2025-01-01T00:00:00.000Z')",
        {id, org, document, title});
  }
  void link(const std::string& id, const std::string& from, const std::string& to) {
    sql_run(
        "INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES (?1, ?2, "
        "?3, 'related')",
        {id, from, to});
  }
  // The parameter order differs from node: parent comes before org, and a nullptr parent makes a
  // top-level case.
  void kase(const std::string& id, const nlohmann::json& parent = nullptr,
            const nlohmann::json& org = ME, const std::string& title = "Case") {
    sql_run(
        "INSERT INTO investigations (id, org_id, title, created_by, parent_id) VALUES (?1, ?2, "
        "?3, 'me', ?4)",
        {id, org, title, parent});
  }
  // Links the case to a kb_node id without checking that such a node exists; the case tests use
  // made-up ids.
  void case_link(const std::string& case_id, const std::string& entity) {
    sql_run(
        "INSERT INTO investigation_links (investigation_id, entity_type, entity_id, link_role) "
        "VALUES (?1, 'kb_node', ?2, 'evidence')",
        {case_id, entity});
  }
  // Puts a personal chat under case_id; deleting that case clears investigation_id, as the
  // case-family restore test shows.
  void chat(const std::string& id, const nlohmann::json& case_id) {
    sql_run(
        "INSERT INTO chat_sessions (id, user_id, org_id, investigation_id) VALUES (?1, 'me', "
        "'me', ?2)",
        {id, case_id});
  }
  // table is pasted into the SQL text, so only fixed table names belong here; the triggers then
  // write the trash rows.
  void del(const std::string& table, const std::string& id) {
    sql_run("DELETE FROM " + table + " WHERE id = ?1", {id});
  }
  // Moves every trash row of the record to this deletion time.
  void deleted_at(const std::string& table, const std::string& id, const std::string& at) {
    // Tests use this to set deletions apart in time, for example to move a row out of the
    // two-minute window or before a later family deletion.
    sql_run("UPDATE deleted_records SET deleted_at = ?3 WHERE table_name = ?1 AND record_id = ?2",
            {table, id, at});
  }
  // Returns the first column of the first row, or a null JSON value when the query gives no rows.
  nlohmann::json scalar(const std::string& sql, nlohmann::json params = nlohmann::json::array()) {
    auto rows = sql_rows(sql, std::move(params));
    return rows.empty() ? nlohmann::json() : rows[0][0];
  }

  // Temporary app data for the test; the restore tests read its app_dir() for the machine identity
  // and the sync folder.
  TempAppData app_;
};

}  // namespace orvu::test
