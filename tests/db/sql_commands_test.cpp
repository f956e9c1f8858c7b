/*
 * Exercises the db_execute and db_transaction commands: argument decoding, parameter binding,
 * conversion of SQLite values to JSON, the methods run, all, get and values, and the refusal of
 * transaction control statements. Most tests go through test::call_ok and test::call_error, which
 * pass a JSON argument object to a command and return its reply or its error text; exec_args,
 * rows, tx and st build those objects. The SqlCommands fixture gives each test a fresh database
 * with a table t whose last column has no declared type. One test calls db_execute directly, to
 * check that its text form, chosen by the second argument, writes exactly the line the JSON tree
 * would.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sstream>

#include "core/json_text.hpp"
#include "db/holder.hpp"
#include "db/sql_commands.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

using nlohmann::json;
using test::call;
using test::call_error;
using test::call_ok;

// Puts the record under "args" with the keys sql, params and method, the shape the command
// decodes.
json exec_args(const std::string& sql, json params, const std::string& method) {
  return {{"args", {{"sql", sql}, {"params", std::move(params)}, {"method", method}}}};
}

// Shortcut for a successful db_execute that returns only its rows array; params default to none
// and method to all.
json rows(const std::string& sql, json params = json::array(), const std::string& method = "all") {
  return call_ok("db_execute", exec_args(sql, std::move(params), method))["rows"];
}

class SqlCommands : public ::testing::Test {
 protected:
  // v has no declared type, so every value stored there keeps its own storage class.
  void SetUp() override { test::sql_run("CREATE TABLE t (id INTEGER, name TEXT, v)"); }
  test::TempAppData app_;
};

TEST_F(SqlCommands, MethodTable) {
  test::sql_run("INSERT INTO t VALUES (1,'a',NULL),(2,'b',NULL),(3,'c',NULL)");
  const std::string q = "SELECT id, name FROM t ORDER BY id";
  EXPECT_EQ(rows(q, json::array(), "all"), json::parse(R"([[1,"a"],[2,"b"],[3,"c"]])"));
  // get keeps only the first row and answers an empty array when there is none.
  EXPECT_EQ(rows(q, json::array(), "get"), json::parse(R"([[1,"a"]])"));
  EXPECT_EQ(rows("SELECT id FROM t WHERE 0", json::array(), "get"), json::array());
  // values keeps only the first column of each row.
  EXPECT_EQ(rows(q, json::array(), "values"), json::parse("[[1],[2],[3]]"));
  // run answers no rows and accepts a statement that yields nothing.
  EXPECT_EQ(rows("SELECT 1 WHERE 0", json::array(), "run"), json::array());
  EXPECT_EQ(call_error("db_execute", exec_args("SELECT 1", json::array(), "run")),
            "Database error: Execute returned results - did you mean to call query?");
  // all on an INSERT runs it and answers no rows.
  EXPECT_EQ(rows("INSERT INTO t VALUES (4,'d',NULL)"), json::array());
  // Only the first statement of a text runs.
  rows("INSERT INTO t VALUES (5,'e',NULL); INSERT INTO t VALUES (6,'f',NULL)", json::array(),
       "run");
  // Only 5 was inserted, so the count is 1.
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id >= 5"), json::parse("[[1]]"));
}

TEST_F(SqlCommands, BindingTable) {
  struct Case {
    const char* param;
    const char* type;
    const char* value;
  };
  // Each case binds one JSON parameter and reads back SQLite's typeof and the value. Booleans
  // become integers, and objects and arrays are bound as their JSON text, with object keys sorted.
  const Case cases[] = {
      {"true", "integer", "1"},
      {"false", "integer", "0"},
      {"null", "null", "null"},
      {"3", "integer", "3"},
      {"-7", "integer", "-7"},
      {"1.5", "real", "1.5"},
      {"1.0", "real", "1.0"},
      {"9223372036854775807", "integer", "9223372036854775807"},
      {"9223372036854775808", "real", "9.223372036854776e+18"},
      {"\"héllo\"", "text", "\"héllo\""},
      {R"({"b":1,"a":[2]})", "text", R"("{\"a\":[2],\"b\":1}")"},
      {"[1,2]", "text", "\"[1,2]\""},
  };
  for (const auto& c : cases) {
    json params = json::array({json::parse(c.param)});
    auto r = rows("SELECT typeof(?1), ?1", params);
    EXPECT_EQ(r[0][0], c.type) << c.param;
    EXPECT_EQ(r[0][1], json::parse(c.value)) << c.param;
  }
}

TEST_F(SqlCommands, ConversionTable) {
  // BLOBs come back as text behind a base64: prefix, and an empty BLOB gives the bare prefix.
  EXPECT_EQ(rows("SELECT x'414243', x''"), json::parse(R"([["base64:QUJD","base64:"]])"));
  EXPECT_EQ(rows("SELECT 9223372036854775807, -9223372036854775808"),
            json::parse("[[9223372036854775807,-9223372036854775808]]"));
  // Infinite reals have no JSON number, so they come back as null.
  EXPECT_EQ(rows("SELECT 1e999, -1e999, 0.25"), json::parse("[[null,null,0.25]]"));
  // TEXT that is not UTF-8 comes back with replacement characters instead of failing.
  EXPECT_EQ(rows("SELECT CAST(x'61ff62' AS TEXT)"), json::parse(R"([["a\ufffdb"]])"));
}

// Rows written as text make the very line the tree of them makes, for every method and kind of
// value, across several pieces of text, and fail with the same text.
TEST_F(SqlCommands, RowsAsTextWriteTheTreesLine) {
  // The rows hold quotes, backslashes, control characters, non-ASCII text, text that is not valid
  // UTF-8, a BLOB, negative zero, huge and infinite reals and the largest integer.
  test::sql_run(
      "INSERT INTO t VALUES (1, 'a\"b\\c' || char(10, 9, 1, 127) || '\u00e9\u6f22', 0.1),"
      "(2, NULL, x'00ff'), (3, '', -0.0), (4, CAST(x'61ff62' AS TEXT), 1e300),"
      "(5, 'x', 9223372036854775807), (6, 'y', 1e999), (7, 'z', 3.0)");
  // 60000 generated rows, enough for the text form to split its rows into more than one piece,
  // which is checked below for method all.
  const std::string many =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000) "
      "SELECT x, 'name-' || x, x * 0.37, NULL FROM c";
  struct Case {
    std::string sql;
    json params;
  };
  const Case cases[] = {
      {"SELECT * FROM t ORDER BY id", json::array()},
      {"SELECT * FROM t WHERE id > ?1 ORDER BY id", json::array({3})},
      {"SELECT * FROM t WHERE 0", json::array()},
      {"SELECT -9223372036854775808, 1.5e-7, 123456789.125, 2e20", json::array()},
      {many, json::array()},
      {"INSERT INTO t VALUES (8, 'w', NULL) RETURNING id, name", json::array()},
  };
  // Wraps a text-form reply as {"id":1,"ok":...} and writes it with orvu::json::write_json, giving
  // the line to compare.
  auto line = [](nlohmann::ordered_json reply) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = 1;
    out["ok"] = std::move(reply);
    std::ostringstream text;
    orvu::json::write_json(text, out);
    return text.str();
  };
  for (const auto& c : cases)
    for (DbMethod method : {DbMethod::All, DbMethod::Get, DbMethod::Values}) {
      const std::string name = std::string(method_log_name(method)) + " " + c.sql.substr(0, 40);
      // The tree form, dumped compactly with invalid UTF-8 replaced, is the line the text form
      // must equal byte for byte.
      const auto tree = db_execute(DbExecuteArgs{c.sql, c.params, method});
      nlohmann::ordered_json tree_line = nlohmann::ordered_json::object();
      tree_line["id"] = 1;
      tree_line["ok"] = tree;
      const std::string expected =
          tree_line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // Runs the statement again with the text flag set. Each case therefore runs twice per
      // method, so the RETURNING insert of id 8 runs six times in all, as the count after the loop
      // expects.
      const auto text = db_execute(DbExecuteArgs{c.sql, c.params, method}, true);
      // For the large query, the text reply must hold several pieces under rows.
      if (c.sql == many && method == DbMethod::All) {
        EXPECT_GT(text["rows"].size(), 1u) << "one piece only: " << name;
      }
      EXPECT_EQ(line(text), expected) << name;
    }
  // The RETURNING statement ran once per call, every row stepped even for "get".
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id = 8"), json::parse("[[6]]"));

  // These fail in different ways: one overflows on its fifth row, after four rows were produced;
  // one is refused as transaction control; one names a missing table. Both forms must fail with
  // the same text.
  for (const char* failing :
       {"SELECT CASE WHEN x < 5 THEN x ELSE abs(-9223372036854775807 - 1) END FROM "
        "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 9) "
        "SELECT x FROM c)",
        "BEGIN", "SELECT * FROM missing"}) {
    std::string tree_error, text_error;
    try {
      db_execute(DbExecuteArgs{failing, {}, DbMethod::All});
    } catch (const AppError& e) {
      tree_error = e.display();
    }
    try {
      db_execute(DbExecuteArgs{failing, {}, DbMethod::All}, true);
    } catch (const AppError& e) {
      text_error = e.display();
    }
    // An empty tree_error would mean the tree call did not throw.
    EXPECT_FALSE(tree_error.empty()) << failing;
    EXPECT_EQ(text_error, tree_error) << failing;
  }
}

TEST_F(SqlCommands, ParameterCountTexts) {
  struct Case {
    const char* sql;
    json params;
    const char* text;
  };
  // The count after Got is reported as 2 for both two and three parameters against one
  // placeholder.
  const Case cases[] = {
      {"SELECT ?1", json::array({1, 2}),
       "Database error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?1", json::array({1, 2, 3}),
       "Database error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?, ?", json::array({1}),
       "Database error: Wrong number of parameters passed to query. Got 1, needed 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_error("db_execute", exec_args(c.sql, c.params, "all")), c.text) << c.sql;
  // Nothing ran.
  EXPECT_EQ(call_error("db_execute",
                       exec_args("INSERT INTO t VALUES (?1,'x',NULL)", json::array({1, 2}), "run")),
            "Database error: Wrong number of parameters passed to query. Got 2, needed 1");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), json::parse("[[0]]"));
}

TEST_F(SqlCommands, PrepareFailures) {
  // The prepare error carries SQLite's message, the SQL text and the offset.
  EXPECT_EQ(call_error("db_execute", exec_args("SELEC 1", json::array(), "all")),
            "Database error: near \"SELEC\": syntax error in SELEC 1 at offset 0");
  // Text holding only whitespace and a comment prepares to no statement, which has its own error.
  auto empty = call_error("db_execute", exec_args("  -- nothing", json::array(), "all"));
  EXPECT_EQ(empty, "Database error: The SQL text holds no statement to run");
  EXPECT_EQ(call_error("db_execute", exec_args("SELECT * FROM missing", json::array(), "all")),
            "Database error: no such table: missing");
}

TEST_F(SqlCommands, ArgumentErrors) {
  struct Case {
    json args;
    const char* text;
  };
  // Decoding errors for: no args key, a missing field, a method outside the four lower-case names,
  // an array of the wrong length, and fields of the wrong type.
  const Case cases[] = {
      {json::object(),
       "invalid args `args` for command `db_execute`: command db_execute missing required key "
       "args"},
      {{{"args", {{"sql", "SELECT 1"}, {"params", json::array()}}}},
       "invalid args `args` for command `db_execute`: missing field `method`"},
      {{{"args", {{"sql", "SELECT 1"}, {"params", json::array()}, {"method", "ALL"}}}},
       "invalid args `args` for command `db_execute`: unknown variant `ALL`, expected one of "
       "`run`, `all`, `get`, `values`"},
      {{{"args", json::array({"SELECT 1", json::array()})}},
       "invalid args `args` for command `db_execute`: invalid length 2, expected struct "
       "DbExecuteArgs with 3 elements"},
      {{{"args", {{"sql", 1}, {"params", json::array()}, {"method", "all"}}}},
       "invalid args `args` for command `db_execute`: invalid type: integer `1`, expected a "
       "string"},
      {{{"args", {{"sql", "SELECT 1"}, {"params", "x"}, {"method", "all"}}}},
       "invalid args `args` for command `db_execute`: invalid type: string \"x\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error("db_execute", c.args), c.text);
  // db_transaction's record has one field, so an empty array is too short.
  EXPECT_EQ(call_error("db_transaction", {{"args", json::array()}}),
            "invalid args `args` for command `db_transaction`: invalid length 0, expected struct "
            "DbTransactionArgs with 1 element");
  // The array form of a record is accepted.
  EXPECT_EQ(call_ok("db_execute", {{"args", json::array({"SELECT 7", json::array(), "all"})}}),
            json::parse(R"({"rows":[[7]]})"));
}

// Wraps a statement list as db_transaction's arguments; st builds each statement in the same shape
// exec_args uses.
json tx(json statements) {
  return {{"args", {{"statements", std::move(statements)}}}};
}
json st(const std::string& sql, const std::string& method, json params = json::array()) {
  return {{"sql", sql}, {"params", std::move(params)}, {"method", method}};
}

TEST_F(SqlCommands, TransactionAllOrNothing) {
  test::sql_run("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  // Results come in statement order, one rows object each, and the SELECT sees the INSERT made
  // earlier in the same transaction.
  auto ok = call_ok("db_transaction",
                    tx({st("INSERT INTO u VALUES (1)", "run"), st("SELECT id FROM u", "all")}));
  EXPECT_EQ(ok, json::parse(R"({"results":[{"rows":[]},{"rows":[[1]]}]})"));

  // A constraint violation in the second statement leaves no trace of the first.
  EXPECT_EQ(call_error("db_transaction", tx({st("INSERT INTO u VALUES (2)", "run"),
                                             st("INSERT INTO u VALUES (1)", "run")})),
            "Database error: UNIQUE constraint failed: u.id");
  // A run statement that yields a row fails the whole transaction.
  EXPECT_EQ(call_error("db_transaction",
                       tx({st("INSERT INTO u VALUES (3)", "run"), st("SELECT 1", "run")})),
            "Database error: Execute returned results - did you mean to call query?");
  // Only row 1 from the first call survives both failed transactions.
  EXPECT_EQ(rows("SELECT id FROM u"), json::parse("[[1]]"));
  // An empty list succeeds with no results.
  EXPECT_EQ(call_ok("db_transaction", tx(json::array())), json::parse(R"({"results":[]})"));
  // The connection is back in autocommit mode.
  run_with_database([](const DbGuard& c) { EXPECT_FALSE(in_transaction(c)); });
}

// The one connection serves every command, so no call may leave a transaction open or end the
// one db_transaction runs.
TEST_F(SqlCommands, TransactionControlIsRefusedAndNothingStaysHalfCommitted) {
  test::sql_run("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  // Every refusal carries this same text.
  const std::string refused = std::string("Database error: ") + TRANSACTION_CONTROL_TEXT;
  auto exec = [](const std::string& sql) {
    return json{{"args", {{"sql", sql}, {"params", json::array()}, {"method", "run"}}}};
  };
  // Matching ignores letter case and leading spaces, as the last entry shows.
  for (const char* sql : {"BEGIN", "BEGIN IMMEDIATE", "SAVEPOINT s", "COMMIT", "END", "ROLLBACK",
                          "RELEASE s", "  begin transaction"})
    EXPECT_EQ(call_error("db_execute", exec(sql)), refused) << sql;
  // After a refused BEGIN, writes are on their own again and db_transaction works.
  call_ok("db_execute", exec("INSERT INTO u VALUES (10)"));
  // db_transaction works after the refused BEGIN, so no transaction was left open.
  call_ok("db_transaction", tx({st("INSERT INTO u VALUES (11)", "run")}));
  // A refused ROLLBACK undoes nothing, so 10 and 11 stay.
  call_error("db_execute", exec("ROLLBACK"));
  EXPECT_EQ(rows("SELECT id FROM u ORDER BY id"), json::parse("[[10],[11]]"));

  // A COMMIT in the middle of a transaction fails the whole list: the first insert is gone too.
  for (const char* control : {"COMMIT", "END", "ROLLBACK", "SAVEPOINT s", "RELEASE s", "BEGIN"}) {
    // The error is the refusal, not the UNIQUE failure the repeated 12 would cause, and the 12
    // from the first insert is rolled back.
    EXPECT_EQ(
        call_error("db_transaction", tx({st("INSERT INTO u VALUES (12)", "run"), st(control, "run"),
                                         st("INSERT INTO u VALUES (12)", "run")})),
        refused)
        << control;
    EXPECT_EQ(rows("SELECT id FROM u ORDER BY id"), json::parse("[[10],[11]]")) << control;
  }
  // After all the failures, the connection is back in autocommit mode.
  run_with_database([](const DbGuard& c) { EXPECT_FALSE(in_transaction(c)); });
}

TEST_F(SqlCommands, TransactionShapesEachStatement) {
  test::sql_run("INSERT INTO t VALUES (1,'a',NULL),(2,'b',NULL)");
  // Each statement's own method shapes its result: get gives the first row, values gives the first
  // column of every row.
  auto r = call_ok("db_transaction", tx({st("SELECT id, name FROM t ORDER BY id", "get"),
                                         st("SELECT id, name FROM t ORDER BY id", "values")}));
  EXPECT_EQ(r, json::parse(R"({"results":[{"rows":[[1,"a"]]},{"rows":[[1],[2]]}]})"));
}

}  // namespace
}  // namespace orvu::db
