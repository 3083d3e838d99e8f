// Fixture front end for the shell's tests: drives the bridge from the page and reports each
// outcome back through the bridge's "report" command, which the test program prints.
const shell = window.__CORVANE__ || null;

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

const events = [];
function received(name, payload) {
  events.push({ name, payload });
  invoke("report", { step: "event", label: shell && shell.label, name, payload }).catch(() => {});
}

// The window's events: each wait is answered with those queued since the last one.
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
if (shell) waitForEvents();

async function attempt(step, command, args) {
  try {
    const result = await invoke(command, args);
    await invoke("report", { step, ok: true, result });
  } catch (error) {
    await invoke("report", { step, ok: false, error: String(error.message || error) });
  }
}

async function mainWindow(params) {
  await invoke("report", { step: "start", label: shell && shell.label, inShell: !!shell });
  await attempt("echo", "echo", { value: 42, text: "岚帆" });
  // The policy allows no connection to the page's own origin; the refusal tells the policy the
  // page was served with.
  const violation = new Promise((resolve) =>
    document.addEventListener("securitypolicyviolation", resolve, { once: true }),
  );
  let ownOrigin = "open";
  try {
    await fetch("/index.html");
  } catch (error) {
    ownOrigin = "refused";
  }
  await invoke("report", { step: "connect-self", result: ownOrigin });
  const refused = await violation;
  await invoke("report", {
    step: "policy",
    policy: refused.originalPolicy,
    directive: refused.effectiveDirective,
    type: document.contentType,
  });
  const key = "corvane.fixture.counter";
  const before = Number(localStorage.getItem(key) || "0");
  localStorage.setItem(key, String(before + 1));
  await invoke("report", { step: "storage", before });
  await attempt("minimize", "shell.window.minimize", {});
  await attempt("hide", "shell.window.hide", {});
  await attempt("drag", "shell.window.start_dragging", {});
  await attempt("version", "shell.app.version", {});
  await attempt("size", "shell.window.inner_size", {});
  await attempt("position", "shell.window.outer_position", {});
  await invoke("shell.window.set_size", { width: 100, height: 100 });
  await new Promise((resolve) => setTimeout(resolve, 700));
  await attempt("shrunk", "shell.window.inner_size", {});
  await invoke("shell.window.set_size", { width: 1120, height: 740 });
  await invoke("emit", { event: "fixture-event", payload: { n: 1 } });
  const frame = params.get("frame");
  if (frame) {
    const iframe = document.createElement("iframe");
    iframe.src = frame;
    document.body.appendChild(iframe);
  }
  if (params.get("notify")) {
    await attempt("notify-permission", "shell.notification.is_permission_granted", {});
    await attempt("notify", "shell.notification.notify", {
      title: "岚帆加速器",
      body: "new reply",
      extra: { version: 1, target: { screen: "support" } },
    });
  }
  const pay = params.get("paywindow");
  if (pay) {
    const options = { title: "订单支付", width: 900, height: 720, minWidth: 480, minHeight: 480, center: true };
    await attempt("paywindow", "shell.webview.create_webview_window", { label: "payment-1", url: pay, ...options });
    await attempt("paywindow-http", "shell.webview.create_webview_window", {
      label: "payment-2",
      url: pay.replace(/^https:/, "http:"),
      ...options,
    });
  }
  const away = params.get("away");
  if (away) await tryToLeave(away);
  if (params.get("childframe")) await invokeFromAChildFrame();
  const support = params.get("support");
  if (support) {
    await attempt("create", "shell.webview.create_webview_window", {
      label: support,
      url: "index.html?role=support",
      width: 320,
      height: 240,
    });
  }
  await invoke("report", { step: "done" });
  if (params.get("quit")) await invoke("quit", {});
  if (params.get("close")) await invoke("shell.window.close", {});
}

// A link the user clicks and a script that sends the window elsewhere: the window must stay.
async function tryToLeave(foreign) {
  const link = document.createElement("a");
  link.href = foreign + "external";
  link.textContent = "external";
  link.style.cssText = "position:fixed;left:0;top:0;width:300px;height:200px;display:block;z-index:9";
  document.body.appendChild(link);
  link.addEventListener("click", (event) => {
    invoke("report", { step: "link-clicked", trusted: event.isTrusted }).catch(() => {});
  });
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await invoke("click", { page: location.href, x: 100, y: 100 });
  location.href = foreign + "away";
  await new Promise((resolve) => setTimeout(resolve, 2000));
  await invoke("report", { step: "still-here", href: location.href });
}

// A child frame of the page's own origin calls the bridge itself.
async function invokeFromAChildFrame() {
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  let outcome = "unknown";
  try {
    const response = await frame.contentWindow.fetch("ipc://localhost/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ step: "child-invoked" }),
    });
    outcome = "status-" + response.status;
  } catch (error) {
    outcome = "blocked";
  }
  await invoke("report", { step: "child-frame", outcome });
}

async function supportWindow() {
  await invoke("report", { step: "support-start", label: shell && shell.label });
  await attempt("support-emit", "shell.event.emit_to", {
    target: "main",
    event: "support-ready",
    payload: { from: shell && shell.label },
  });
  await attempt("support-create", "shell.webview.create_webview_window", {
    label: "support-player-other",
    url: "index.html?role=support",
  });
  await attempt("support-minimize", "shell.window.minimize", {});
  await attempt("support-hide", "shell.window.hide", {});
  await attempt("support-echo", "echo", { from: shell && shell.label });
  await invoke("report", { step: "support-done" });
}

const params = new URLSearchParams(location.search);
if (params.get("role") === "support") {
  supportWindow();
} else {
  mainWindow(params);
}
