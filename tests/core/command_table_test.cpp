// The registration forms: what each reads from a call, and the failure text of a command row.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "core/error.hpp"

namespace orvu::core {
namespace {

// fields() maps JSON keys to members. "note" is declared required but holds an optional, and the
// first case at 583 shows that it may then be absent. "tries" keeps its default of 3 when missing.
struct OwnerArgs {
  std::string owner_id;
  std::optional<std::string> note;
  int tries = 3;

  static constexpr std::string_view record_name = "OwnerArgs";
  static constexpr auto fields() {
    using R = OwnerArgs;
    return std::tuple{json::required("ownerId", &R::owner_id), json::required("note", &R::note),
                      json::optional("tries", &R::tries)};
  }
};

// Runs a registered command on a call with these keys; the answer, or the error's text.
nlohmann::ordered_json run(const CommandTable& table, std::string_view name, nlohmann::json keys) {
  // Catching AppError turns a failure into "error: " plus its display text, so that answers and
  // errors compare in one table. Any other exception propagates, which the test at 636 relies on.
  Call call;
  call.command = std::string(name);
  call.args = std::move(keys);
  CallArgs args(call);
  CallContext context{call.command, call.window, nullptr, {}, &args};
  try {
    return table.find(name)->handler(args, context);
  } catch (const AppError& e) {
    return "error: " + e.display();
  }
}

// TopLevel reads fields from the call's own keys. An error names the key and command and then
// gives the JSON type found and the type expected, such as i32 for int.
TEST(CommandTable, TopLevelFieldsAreReadFromTheCallsOwnKeys) {
  CommandTable table;
  table.add<TopLevel<OwnerArgs>>("python_cancel", [](const OwnerArgs& a) {
    return a.owner_id + "|" + a.note.value_or("-") + "|" + std::to_string(a.tries);
  });
  struct Case {
    nlohmann::json keys;
    std::string answer;
  };
  const Case cases[] = {
      {{{"ownerId", "o1"}}, "o1|-|3"},
      {{{"ownerId", "o1"}, {"note", "n"}, {"tries", 5}}, "o1|n|5"},
      // Members of "args" are not the call's keys.
      {{{"args", {{"ownerId", "o1"}}}},
       "error: invalid args `ownerId` for command `python_cancel`: command python_cancel missing "
       "required key ownerId"},
      {{{"ownerId", 7}},
       "error: invalid args `ownerId` for command `python_cancel`: invalid type: integer `7`, "
       "expected a string"},
      {{{"ownerId", "o1"}, {"tries", "x"}},
       "error: invalid args `tries` for command `python_cancel`: invalid type: string \"x\", "
       "expected i32"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(table, "python_cancel", c.keys), c.answer) << c.keys;
}

// NoArgs ignores every key. A handler may take no parameters or take the context, and a void
// handler answers null.
TEST(CommandTable, NoArgsReadsNothingAndMayTakeTheContext) {
  CommandTable table;
  table.add<NoArgs>("sync_machine", [] { return 1; });
  table.add<NoArgs>("data_dir", [](CallContext& c) { return std::string(c.command); });
  table.add<NoArgs>("own_model_forget", [] {});
  EXPECT_EQ(run(table, "sync_machine", {{"args", "anything"}}), 1);
  EXPECT_EQ(run(table, "data_dir", nlohmann::json::object()), "data_dir");
  EXPECT_EQ(run(table, "own_model_forget", nlohmann::json::object()), nullptr);
}

// Without TopLevel, the record is read from the nested "args" key, so its errors name `args`.
// sync_export_bundle wraps a std::runtime_error as "Export task failed: disk on fire", while an
// AppError passes unchanged.
TEST(CommandTable, ARowsFailureTextAnswersWhatIsNoAppError) {
  CommandTable table;
  const auto throwing = [](auto error) {
    return [error](const OwnerArgs&) -> int { throw error; };
  };
  table.add<OwnerArgs>("sync_export_bundle", throwing(std::runtime_error("disk on fire")));
  table.add<OwnerArgs>("deleted_restore", throwing(AppError::other("Sync is running")));
  table.add<OwnerArgs>("ws_read", throwing(std::runtime_error("plain")));
  // A null "note" is accepted for the optional member.
  const nlohmann::json keys = {{"args", {{"ownerId", "o"}, {"note", nullptr}}}};

  EXPECT_EQ(run(table, "sync_export_bundle", keys), "error: Export task failed: disk on fire");
  // The application's own errors, argument errors included, pass unchanged.
  EXPECT_EQ(run(table, "deleted_restore", keys), "error: Sync is running");
  EXPECT_EQ(run(table, "sync_export_bundle", {{"args", {{"ownerId", 1}}}}),
            "error: invalid args `args` for command `sync_export_bundle`: invalid type: integer "
            "`1`, expected a string");
  // Without a text of its own the exception reaches the dispatcher as it was.
  EXPECT_THROW(run(table, "ws_read", keys), std::runtime_error);
}

// The "onChunk" key holds channel id 4. context.channel passes that value to call.open_channel and
// calls the returned sender with the message, and the handler answers with the sender's result,
// true.
TEST(CommandTable, ABodyOpensTheCallsChannelsThroughItsContext) {
  CommandTable table;
  table.add<TopLevel<OwnerArgs>>("own_model_stream", [](const OwnerArgs& a, CallContext& c) {
    return c.channel("onChunk")({{"owner", a.owner_id}});
  });
  Call call;
  call.command = "own_model_stream";
  call.args = {{"ownerId", "o1"}, {"onChunk", 4}};
  std::optional<nlohmann::ordered_json> sent;
  // The channel opener answers nullopt for any id other than 4. The sender captures sent by
  // reference, which holds only while this test's locals live.
  call.open_channel = [&](const nlohmann::json& id) -> std::optional<ChannelSender> {
    if (id != 4) return std::nullopt;
    return [&](const nlohmann::ordered_json& m) {
      sent = m;
      return true;
    };
  };
  CallArgs args(call);
  CallContext context{call.command, call.window, nullptr, {}, &args};
  EXPECT_EQ(table.find("own_model_stream")->handler(args, context), true);
  EXPECT_EQ(sent, (nlohmann::ordered_json{{"owner", "o1"}}));
}

}  // namespace
}  // namespace orvu::core
