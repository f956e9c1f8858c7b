// The page bridge under a real display: calls through the access check to the dispatcher and the
// plug-ins, hidden windows that can call nothing, subframes that cannot reach the bridge, the
// asset scheme's scope, events and stream channels from worker threads.
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatcher.hpp"
#include "core/command.hpp"
#include "shell/desktop_harness.hpp"

namespace orvu::test {
namespace {

using nlohmann::json;

class BridgeTest : public DesktopTest {};

TEST_F(BridgeTest, PageCallsPassTheAccessCheckThenRun) {
  // start() brings up the desktop and its main window; each test calls it first.
  start();
  std::filesystem::create_directories(app_dir() / "notes");
  std::string note = (app_dir() / "notes" / "a.txt").string();
  struct Case {
    const char* name;
    std::string cmd;
    json args;
    bool ok;
    json expected;  // the value, or the error text
  };
  // The cases run in order and share files: the read-back case needs the write just before it.
  const std::vector<Case> cases = {
      {"a query returns its rows",
       "db_execute",
       {{"args", {{"sql", "SELECT 1 AS one, ? AS two"}, {"params", {"x"}}, {"method", "all"}}}},
       true,
       {{"rows", {{1, "x"}}}}},
      {"a synchronous command", "data_dir", json::object(), true, app_dir().string()},
      {"a command's own error",
       "db_execute",
       {{"args",
         {{"sql", "SELECT * FROM no_such_table"}, {"params", json::array()}, {"method", "all"}}}},
       false,
       "Database error: no such table: no_such_table"},
      {"a name that no permission allows", "no_such_command", json::object(), false,
       "Command no_such_command not allowed by ACL"},
      {"a window operation the grant leaves out", "plugin:window|set_size", json::object(), false,
       "Command plugin:window|set_size not allowed by ACL"},
      {"process exit is not granted", "plugin:process|exit", json::object(), false,
       "Command plugin:process|exit not allowed by ACL"},
      {"the shell's execute is not granted", "plugin:shell|execute", json::object(), false,
       "Command plugin:shell|execute not allowed by ACL"},
      {"a window operation on GTK",
       "plugin:window|inner_size",
       json::object(),
       true,
       {{"width", 1440}, {"height", 900}}},
      {"the application's version", "plugin:app|version", json::object(), true, "0.3.2"},
      {"a file inside the app data folder",
       "plugin:fs|write_text_file",
       {{"path", note}, {"data", "kept"}},
       true,
       nullptr},
      {"read back", "plugin:fs|read_text_file", {{"path", note}}, true, "kept"},
      {"a file elsewhere",
       "plugin:fs|read_text_file",
       {{"path", "/etc/hostname"}},
       false,
       "forbidden path: /etc/hostname"},
      {"a path that climbs out",
       "plugin:fs|read_text_file",
       {{"path", (app_dir() / ".." / ".." / "outside.txt").string()}},
       false,
       "forbidden path: " + (app_dir() / ".." / ".." / "outside.txt").string()},
  };
  // Each case is invoked on the main view. For failures, expected holds the error text rather than
  // a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsResult r = invoke(main_view(), c.cmd, c.args);
    EXPECT_EQ(r.ok, c.ok) << r.error << r.value;
    if (c.ok)
      EXPECT_EQ(r.value, c.expected);
    else
      EXPECT_EQ(r.error, c.expected.get<std::string>());
  }
}

TEST_F(BridgeTest, CallsRunConcurrentlyAndEachGetsItsOwnAnswer) {
  start();
  // All 40 invokes are started before any is awaited, so they are in flight together. Promise.all
  // keeps call order, so any answer delivered to the wrong call shows up as a wrong value at its
  // index.
  JsResult r = run_js(main_view(), R"(
    const calls = [];
    for (let i = 0; i < 40; i++) {
      calls.push(window.__ORVU__.invoke('db_execute', {args: {
        sql: 'SELECT ?', params: [i], method: 'values'}}).then((v) => v.rows[0][0]));
    }
    return await Promise.all(calls);)");
  ASSERT_TRUE(r.ok) << r.error;
  json expected = json::array();
  for (int i = 0; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(r.value, expected);
}

TEST_F(BridgeTest, HiddenWindowCanCallNothing) {
  start();
  // A second window with the same label is refused, and the first stays as it is.
  ASSERT_TRUE(desktop().create_hidden_window("python-run-1", "orvu-app://localhost/index.html"));
  EXPECT_FALSE(desktop().create_hidden_window("python-run-1", "orvu-app://localhost/index.html"));
  // The web view appears after the call returns, so the loop is spun until it exists.
  ASSERT_TRUE(spin_until([&] { return desktop().web_view("python-run-1") != nullptr; }));
  WebKitWebView* hidden = desktop().web_view("python-run-1");
  // Invoking before the page's bridge script is present would test nothing, so this waits for it.
  ASSERT_TRUE(wait_for_bridge(hidden));

  for (const std::string cmd : {"db_execute", "data_dir", "plugin:event|listen",
                                "plugin:window|close", "plugin:fs|read_text_file"}) {
    // Each command is refused by the access check, including data_dir, which the main window may
    // call.
    JsResult r = invoke(hidden, cmd, {{"args", json::object()}, {"event", "x"}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "Command " + cmd + " not allowed by ACL");
  }
  // The same page in window "main" is admitted.
  EXPECT_TRUE(invoke(main_view(), "data_dir", json::object()).ok);

  // The back end drives the hidden page with scripts of its own, as the runners will.
  std::optional<shell::ScriptResult> result;
  // evaluate_script runs outside the bridge. Its result comes back through the callback as text,
  // so the test spins until it is set.
  ASSERT_TRUE(desktop().evaluate_script("python-run-1", "6 * 7",
                                        [&](shell::ScriptResult r) { result = std::move(r); }));
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->value, "42");
  // An unknown label returns false.
  EXPECT_FALSE(desktop().evaluate_script("python-run-9", "1", [](shell::ScriptResult) {}));
}

TEST_F(BridgeTest, ClosingMainTakesTheHiddenWindowsAlong) {
  start();
  // Three hidden windows, with two label forms; the outcome below depends on which labels they
  // have.
  for (const char* label : {"python-run-2", "render-check-abc", "python-run-x"})
    ASSERT_TRUE(desktop().create_hidden_window(label, "orvu-app://localhost/index.html"));
  ASSERT_TRUE(spin_until([&] { return desktop().web_view("python-run-x") != nullptr; }));

  // The page's own close button: no one is signed in, so the close goes ahead at once. The
  // script's own result may never come back, as its page goes away with the window.
  ASSERT_TRUE(desktop().evaluate_script("main",
                                        "window.__ORVU__.invoke('plugin:window|close', {}); true",
                                        [](shell::ScriptResult) {}));
  // Of the three, only python-run-x outlives main.
  ASSERT_TRUE(spin_until([&] { return desktop().window_labels().size() == 1; }));
  EXPECT_EQ(desktop().window_labels(), std::vector<std::string>{"python-run-x"});
  // The program's loop keeps running while any window remains.
  EXPECT_FALSE(desktop().finished());

  // The last window gone ends the program's loop.
  ASSERT_TRUE(desktop().destroy_window("python-run-x"));
  EXPECT_TRUE(spin_until([&] { return desktop().finished(); }));
}

TEST_F(BridgeTest, PageOfAnotherOriginInMainCanCallNothing) {
  start();
  std::filesystem::create_directories(app_dir() / "html-preview");
  write_file(app_dir() / "html-preview" / "other.html", "<!doctype html><p>other origin</p>");
  // The file path is escaped so that it can be appended to the asset address. g_free releases
  // GLib's copy.
  gchar* escaped =
      g_uri_escape_string((app_dir() / "html-preview" / "other.html").c_str(), nullptr, FALSE);
  std::string url = std::string("asset://localhost/") + escaped;
  g_free(escaped);
  webkit_web_view_load_uri(main_view(), url.c_str());
  // Waits until the view shows exactly this address and has stopped loading, so the bridge check
  // below sees the new page.
  ASSERT_TRUE(spin_until([&] {
    const char* now = webkit_web_view_get_uri(main_view());
    return now && url == now && !webkit_web_view_is_loading(main_view());
  }));
  ASSERT_TRUE(wait_for_bridge(main_view()));
  // Even commands that main's own page may call are refused for a page of another origin in the
  // same window.
  for (const std::string cmd : {"data_dir", "plugin:app|version"}) {
    JsResult r = invoke(main_view(), cmd, json::object());
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "Command " + cmd + " not allowed by ACL");
  }
}

TEST_F(BridgeTest, SubframesCannotReachTheBridge) {
  start();
  std::filesystem::create_directories(app_dir() / "html-preview");
  // The probe records what it can see of the bridge and of its parent, then posts that to the
  // parent page.
  write_file(app_dir() / "html-preview" / "probe.html", R"(<!doctype html><script>
    const seen = {webkit: typeof window.webkit, bridge: typeof window.__ORVU__};
    try { seen.parent = typeof parent.__ORVU__; } catch (e) { seen.parent = 'blocked'; }
    try { parent.document.dispatchEvent(new CustomEvent('__orvu_call', {detail: '{}'}));
          seen.dispatch = 'sent'; } catch (e) { seen.dispatch = 'blocked'; }
    parent.postMessage(seen, '*');
  </script>)");
  std::string path = (app_dir() / "html-preview" / "probe.html").string();
  // The path is dumped as JSON to form a valid JavaScript string literal before encodeURIComponent
  // turns it into the frame's address.
  JsResult r = run_js(main_view(), R"(
    const seen = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
    const frame = document.createElement('iframe');
    frame.src = 'asset://localhost/' + encodeURIComponent()" +
                                       json(path).dump() + R"();
    document.body.appendChild(frame);
    return await seen;)");
  ASSERT_TRUE(r.ok) << r.error;
  // Neither the webkit object nor the bridge exists in the frame, and both reaching into the
  // parent and dispatching an event there fail.
  EXPECT_EQ(r.value, (json{{"webkit", "undefined"},
                           {"bridge", "undefined"},
                           {"parent", "blocked"},
                           {"dispatch", "blocked"}}));
}

TEST_F(BridgeTest, AssetSchemeServesTheScopeAndRefusesTheRest) {
  start();
  std::filesystem::create_directories(app_dir() / "figures" / "a" / "b");
  std::filesystem::create_directories(app_dir() / "workspace" / "1" / "2" / "3" / "4");
  write_file(app_dir() / "figures" / "a" / "b" / "fig.txt", "figure");
  write_file(app_dir() / "workspace" / "1" / "2" / "3" / "4" / "img.txt", "deep");
  write_file(app_dir() / "secret.txt", "secret");
  write_file(root() / "outside.txt", "secret");
  // A link inside the workspace that points to the test root outside the app folder.
  std::filesystem::create_directory_symlink(root(), app_dir() / "workspace" / "escape");
  struct Case {
    std::filesystem::path path;
    int status;
    std::string body;
  };
  // Inside figures and workspace the file is served, at any depth. Files directly in the app
  // folder, outside it, reached by climbing or through the link give 403. A missing file inside
  // the scope gives 404.
  const std::vector<Case> cases = {
      {app_dir() / "figures" / "a" / "b" / "fig.txt", 200, "figure"},
      {app_dir() / "workspace" / "1" / "2" / "3" / "4" / "img.txt", 200, "deep"},
      {app_dir() / "orvu.db", 403, ""},
      {app_dir() / "secret.txt", 403, ""},
      {root() / "outside.txt", 403, ""},
      {app_dir() / "figures" / ".." / ".." / ".." / "outside.txt", 403, ""},
      {app_dir() / "workspace" / "escape" / "outside.txt", 403, ""},
      {app_dir() / "figures" / "missing.txt", 404, ""},
  };
  // The page's policy lets it use the scheme for images, media and frames only, so a view of
  // its own loads each address and the response is read from there.
  ASSERT_TRUE(desktop().create_hidden_window("render-check-assets", "about:blank"));
  ASSERT_TRUE(spin_until([&] { return desktop().web_view("render-check-assets") != nullptr; }));
  WebKitWebView* view = desktop().web_view("render-check-assets");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    gchar* escaped = g_uri_escape_string(c.path.c_str(), nullptr, FALSE);
    std::string url = std::string("asset://localhost/") + escaped;
    g_free(escaped);
    webkit_web_view_load_uri(view, url.c_str());
    // Waits for this very address to finish loading before the response is read.
    ASSERT_TRUE(spin_until([&] {
      const char* now = webkit_web_view_get_uri(view);
      return !webkit_web_view_is_loading(view) && now && url == now;
    }));
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    ASSERT_NE(resource, nullptr);
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    ASSERT_NE(response, nullptr);
    // The status comes from the response of the view's main resource.
    EXPECT_EQ(webkit_uri_response_get_status_code(response), static_cast<guint>(c.status));
    JsResult text = run_js(view, "return document.body ? document.body.innerText : '';");
    ASSERT_TRUE(text.ok) << text.error;
    // For refusals only the absence of "secret" in the page text is checked.
    if (c.status == 200)
      EXPECT_EQ(text.value, c.body);
    else
      EXPECT_EQ(text.value.get<std::string>().find("secret"), std::string::npos);
  }
}

TEST_F(BridgeTest, EventsFromWorkerThreadsArriveInOrderWhileListened) {
  start();
  // listen returns a stop function whose ready promise is awaited, so the back end is subscribed
  // before the worker starts emitting.
  JsResult listening = run_js(main_view(), R"(
    window.__got = [];
    window.__stop = window.__ORVU__.listen('order-test', (e) => window.__got.push(e.payload));
    await window.__stop.ready;
    return true;)");
  ASSERT_TRUE(listening.ok) << listening.error;

  constexpr int COUNT = 200;
  // Text that would end a script or a string literal if it were pasted in as code.
  const json TRICKY = {{"text", "\");window.__broken=1;//</script>\u2028'`"}};
  // Emits from a thread that is not the loop's. It is joined before waiting, so every event has
  // been handed over.
  std::thread worker([&] {
    for (int i = 0; i < COUNT; ++i) desktop().emit("order-test", i);
    desktop().emit("order-test", TRICKY);
    // An event nobody listens to must not reach the list, or the count would not settle at COUNT +
    // 1.
    desktop().emit("not-listened", 1);
  });
  worker.join();
  JsResult got;
  // Spins until all 201 payloads have arrived: 200 numbers and the tricky object.
  ASSERT_TRUE(spin_until([&] {
    got = run_js(main_view(), "return window.__got.length;");
    return got.ok && got.value == COUNT + 1;
  }));
  got = run_js(main_view(), "return [window.__got, window.__broken === undefined];");
  json expected = json::array();
  for (int i = 0; i < COUNT; ++i) expected.push_back(i);
  expected.push_back(TRICKY);
  EXPECT_EQ(got.value[0], expected);
  // window.__broken is still undefined, so the payload was delivered as data and never run as
  // code.
  EXPECT_EQ(got.value[1], true);

  // After unlisten the back end stops sending.
  ASSERT_TRUE(run_js(main_view(), "window.__stop(); window.__got = []; return true;").ok);
  // Gives the unlisten time to reach the back end before emitting again.
  spin_for(std::chrono::milliseconds(200));
  // emit_to reports whether the label names an existing window, not whether anyone is listening.
  EXPECT_TRUE(desktop().emit_to("main", "order-test", 1));
  EXPECT_FALSE(desktop().emit_to("nowhere", "order-test", 1));
  spin_for(std::chrono::milliseconds(300));
  // Nothing arrived in 300 ms after the unlisten.
  EXPECT_EQ(run_js(main_view(), "return window.__got.length;").value, 0);
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderBeforeTheReply) {
  start();
  // A streaming command of the kind a later subsystem brings: messages on the channel from a
  // worker thread, then the answer.
  desktop().set_dispatcher([](core::Call call, shell::Shell* shell) {
    // Every other command still goes to the normal handler.
    if (call.command != "own_model_stream") return app::invoke_handler(std::move(call), shell);
    // The call moves into a detached thread. The dispatcher returns true at once, and the thread
    // answers later through call.respond.
    std::thread([call = std::move(call)]() mutable {
      core::ChannelSender send = core::CallArgs(call).channel("onChunk");
      // All 50 messages are sent before respond, and the page must see them in that order before
      // the answer.
      for (int i = 0; i < 50; ++i) send(i);
      call.respond({true, "done"});
    }).detach();
    return true;
  });
  // got.slice() copies the list at the moment the answer resolves, so a message arriving after the
  // answer would be missing from the result.
  JsResult r = run_js(main_view(), R"(
    const got = [];
    const channel = window.__ORVU__.channel((m) => got.push(m));
    const answer = await window.__ORVU__.invoke('own_model_stream', {onChunk: channel});
    return {answer, got: got.slice()};)");
  ASSERT_TRUE(r.ok) << r.error;
  json expected = json::array();
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(r.value["answer"], "done");
  EXPECT_EQ(r.value["got"], expected);

  // A value that is not a channel is refused with the argument reader's text.
  desktop().set_dispatcher([](core::Call call, shell::Shell*) {
    // This dispatcher only tries to read onChunk as a channel, and returns the reader's error text
    // if that fails.
    core::CallArgs args(call);
    try {
      args.channel("onChunk");
      call.respond({true, "opened"});
    } catch (const AppError& e) {
      call.respond({false, e.display()});
    }
    return true;
  });
  // An object with an id is not a channel, so the argument reader refuses it.
  JsResult refused = invoke(main_view(), "own_model_stream", {{"onChunk", {{"id", 3}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "invalid args `onChunk` for command `own_model_stream`: invalid type: not a channel, "
            "expected a channel");
}

}  // namespace
}  // namespace orvu::test
