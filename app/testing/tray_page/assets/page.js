// Test page for the tray's end-to-end test. It stands where the front end stands: it receives the
// program's events through the shell, sends the tray snapshot, hides the main window as the title
// bar's close button does, and reports each step through the test program's "report" command.
const label = window.__CORVANE__ ? window.__CORVANE__.label : null;

async function invoke(command, args = {}) {
  const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text);
  return text === "" ? null : JSON.parse(text);
}

function received(name, payload) {
  invoke("report", { step: "event", label, name, payload }).catch(() => {});
  // After the submenu's item the window is closed again, so that a left click on the icon can be
  // seen bringing it back.
  if (name === "corvane-tray-action" && payload === "nodes") {
    attempt("hide-again", "shell_window_action", { action: "close" });
  }
}

// The window's events, as the front end takes them: each wait is answered with those queued
// since the last one.
async function waitForEvents() {
  for (;;) {
    let batch;
    try {
      batch = await invoke("__events");
    } catch {
      return;
    }
    for (const { event, payload } of batch) received(event, payload);
  }
}

async function attempt(step, command, args) {
  try {
    const result = await invoke(command, args);
    await invoke("report", { step, ok: true, result });
  } catch (error) {
    await invoke("report", { step, ok: false, error: String(error.message || error) });
  }
}

async function main() {
  await invoke("report", { step: "start", label });
  await attempt("sync", "shell_sync", {
    state: {
      name: "岚帆测试",
      // 32 x 32 pixels of one colour, so the host's picture can be checked pixel for pixel.
      icon: Array.from({ length: 32 * 32 }, () => [12, 34, 56, 255]).flat(),
      language: "en",
      routeMode: "global",
      connectionMode: "system",
      busy: false,
      allowRoute: true,
      allowSystem: true,
      allowTun: false,
      running: false,
    },
  });
  await attempt("hide", "shell_window_action", { action: "close" });
}

waitForEvents();
main();
