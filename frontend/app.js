// Proves the bridge: names and version from the shell, the data folder and a query from the
// back end, and deep links. The shell's injected script provides window.__ORVU__.
//
// Elements a test may read: #version, #data-dir, #db-result, #start-link, #deep-link, and
// #status whose data-state ends "ok" or "error".

const bridge = window.__ORVU__;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

function status(state, text) {
  const el = document.getElementById("status");
  el.dataset.state = state;
  el.textContent = text;
}

async function main() {
  if (!bridge) {
    status("error", "No bridge to the back end.");
    return;
  }
  bridge.listen("deep-link://new-url", (event) => {
    const urls = event && event.payload !== undefined ? event.payload : event;
    show("deep-link", Array.isArray(urls) ? urls.join(" ") : String(urls));
  });
  try {
    const [name, version] = await Promise.all([
      bridge.invoke("plugin:app|name", {}),
      bridge.invoke("plugin:app|version", {}),
    ]);
    show("product", name);
    show("version", version);
    document.title = name;

    show("data-dir", await bridge.invoke("data_dir", {}));
    const reply = await bridge.invoke("db_execute", {
      args: {
        sql: "SELECT count(*) FROM sqlite_master WHERE type = 'table'",
        params: [],
        method: "get",
      },
    });
    show("db-result", `${reply.rows[0][0]} tables`);

    const start = await bridge.invoke("plugin:deep-link|get_current", {});
    if (Array.isArray(start) && start.length > 0) show("start-link", start.join(" "));
    status("ok", "The back end answered.");
  } catch (error) {
    status("error", `The back end refused: ${error}`);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", main);
} else {
  main();
}
