// Window "main" under a real display: its size, frame and limits, the placeholder page that
// shows the back end's answers, its storage folder, and a screenshot kept as a test artefact.
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>

#include "shell/desktop_harness.hpp"

namespace orvu::test {
namespace {

// WindowTest adds nothing to DesktopTest. Each test calls start() before touching the desktop.
class WindowTest : public DesktopTest {};

TEST_F(WindowTest, MainOpensCentredAtItsSizeWithoutDecorations) {
  start();
  GtkWindow* window = desktop().gtk_window("main");
  ASSERT_NE(window, nullptr);
  // Size and position are read only once the window is mapped. The asserted result makes a window
  // that never maps fail here.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_STREQ(gtk_window_get_title(window), "");
  EXPECT_TRUE(gtk_window_get_resizable(window));

  GdkMonitor* monitor = gdk_display_get_monitor_at_window(
      gdk_display_get_default(), gtk_widget_get_window(GTK_WIDGET(window)));
  GdkRectangle screen{};
  gdk_monitor_get_geometry(monitor, &screen);
  int x = -1;
  int y = -1;
  gtk_window_get_position(window, &x, &y);
  // The window is centred on its monitor with integer division. For example, a 1920 × 1080 monitor
  // at 0,0 gives x = (1920 − 1440) / 2 = 240 and y = (1080 − 900) / 2 = 90.
  EXPECT_EQ(x, screen.x + (screen.width - width) / 2);
  EXPECT_EQ(y, screen.y + (screen.height - height) / 2);

  // The page asks the shell through the bridge, as its own title bar does.
  JsResult decorated = invoke(main_view(), "plugin:window|is_decorated", nlohmann::json::object());
  ASSERT_TRUE(decorated.ok) << decorated.error;
  EXPECT_EQ(decorated.value, false);
}

TEST_F(WindowTest, MainCannotBeMadeSmallerThanItsMinimum) {
  start();
  GtkWindow* window = desktop().gtk_window("main");
  // Asking for 400 × 300 ends at 900 × 600. The wait's result is not asserted, so if the size
  // never changes, width stays 1440 and the expectation reports it.
  gtk_window_resize(window, 400, 300);
  int width = 0;
  int height = 0;
  spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1440;
  });
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);

  // A size above the minimum is taken exactly as asked.
  gtk_window_resize(window, 1000, 700);
  spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1000;
  });
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
}

TEST_F(WindowTest, PlaceholderPageShowsTheBackEndsAnswers) {
  start();
  // The test is skipped when the page has no status element, since the remaining checks read that
  // page's fields.
  JsResult has_status = run_js(main_view(), "return document.getElementById('status') !== null;");
  if (!has_status.ok || has_status.value != true)
    GTEST_SKIP() << "the embedded front end is not the placeholder page";

  JsResult state;
  // The test polls until the status element leaves "pending", then requires "ok" rather than an
  // error state.
  ASSERT_TRUE(spin_until([&] {
    state = run_js(main_view(), "return document.getElementById('status').dataset.state;");
    return state.ok && state.value != "pending";
  }));
  EXPECT_EQ(state.value, "ok");
  JsResult shown = run_js(main_view(),
                          "return ['data-dir', 'db-result', 'version'].map("
                          "(id) => document.getElementById(id).textContent);");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value[0], app_dir().string());
  EXPECT_TRUE(shown.value[1].get<std::string>().ends_with(" tables")) << shown.value[1];
  EXPECT_EQ(shown.value[2], "0.3.2");

  // The page came with its security policy: a script written into the page does not run.
  JsResult inline_script = run_js(main_view(), R"(
    document.addEventListener('securitypolicyviolation',
                              (e) => { window.__violated = e.effectiveDirective; });
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true;';
    document.head.appendChild(s);
    await new Promise((resolve) => setTimeout(resolve, 100));
    return [window.__inline === true, window.__violated || null];)");
  ASSERT_TRUE(inline_script.ok) << inline_script.error;
  EXPECT_EQ(inline_script.value, (nlohmann::json{false, "script-src-elem"}));

  // Its storage lives in the app data folder, so it outlasts the run.
  ASSERT_TRUE(run_js(main_view(), "localStorage.setItem('probe', 'kept'); return true;").ok);
  // Writing localStorage should make a webview folder appear under the app data folder; it is
  // polled because the write may land later.
  EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(app_dir() / "webview"); }));
}

TEST_F(WindowTest, ScreenshotOfMainIsKept) {
  start();
  // The test waits until the status is absent or no longer pending so the picture shows a settled
  // page. The result is not asserted, so a screenshot is taken either way.
  spin_until([&] {
    JsResult r = run_js(main_view(),
                        "const s = document.getElementById('status');"
                        "return !s || s.dataset.state !== 'pending';");
    return r.ok && r.value == true;
  });
  cairo_surface_t* shot = nullptr;
  bool done = false;
  // Wait is passed as the callback's user data. It lives on the stack, which is valid because
  // spin_until below keeps this frame alive until done is set.
  struct Wait {
    cairo_surface_t** shot;
    bool* done;
  } wait{&shot, &done};
  webkit_web_view_get_snapshot(
      main_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        *w->shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        *w->done = true;
      },
      &wait);
  // Assumes the snapshot callback runs while spin_until drives the main loop.
  ASSERT_TRUE(spin_until([&] { return done; }));
  ASSERT_NE(shot, nullptr);

  EXPECT_EQ(cairo_image_surface_get_width(shot), 1440);
  EXPECT_EQ(cairo_image_surface_get_height(shot), 900);
  // A page was drawn: the picture is not one flat colour.
  cairo_surface_flush(shot);
  const unsigned char* pixels = cairo_image_surface_get_data(shot);
  int stride = cairo_image_surface_get_stride(shot);
  // Each sample is read as a 32-bit word at x * 4 bytes into its row and compared with the first
  // pixel. The 7-pixel step gives at most 129 rows by 206 columns of samples.
  uint32_t first = *reinterpret_cast<const uint32_t*>(pixels);
  bool varied = false;
  for (int y = 0; y < 900 && !varied; y += 7) {
    for (int x = 0; x < 1440 && !varied; x += 7)
      varied = *reinterpret_cast<const uint32_t*>(pixels + y * stride + x * 4) != first;
  }
  EXPECT_TRUE(varied);

  // ORVU_TEST_ARTEFACTS is a build-time path. The folder is created if missing so the PNG write
  // can succeed.
  std::filesystem::path dir = ORVU_TEST_ARTEFACTS;
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(shot, (dir / "main-window.png").c_str()),
            CAIRO_STATUS_SUCCESS);
  // The surface came from get_snapshot_finish and is released here after the write.
  cairo_surface_destroy(shot);
}

}  // namespace
}  // namespace orvu::test
