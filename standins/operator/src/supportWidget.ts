// The operator's external support widget: the page a client lays over its window in a
// transparent frame when the configuration turns external support on. It draws a launcher in the
// bottom-right corner that opens a small chat panel, and tells the window that embeds it which
// rectangle it covers, so the client can let every press elsewhere through.

export const WIDGET_PAGE_PATH = '/api/client/support/external-widget';
export const WIDGET_SCRIPT_PATH = '/api/client/support/external-widget.js';

// No frame-ancestors: a source list cannot name the client's own page scheme, and the widget is
// made to be embedded anywhere.
export const WIDGET_PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'";

export const WIDGET_PAGE = `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>在线客服</title>
<style>
  html, body { margin: 0; height: 100%; background: transparent; overflow: hidden; }
  body { font: 14px system-ui, sans-serif; }
  #widget { position: fixed; right: 20px; bottom: 20px; display: flex; flex-direction: column; align-items: flex-end; gap: 10px; }
  #panel { width: 280px; padding: 14px; border-radius: 12px; background: #ffffff; color: #1f2937; box-shadow: 0 8px 28px rgba(0,0,0,.25); }
  #panel[hidden] { display: none; }
  #launcher { width: 56px; height: 56px; border-radius: 28px; border: none; background: #2563eb; color: #fff; font: inherit; font-size: 12px; cursor: pointer; box-shadow: 0 4px 14px rgba(0,0,0,.3); }
</style>
</head>
<body>
<div id="widget">
  <div id="panel" hidden><strong>在线客服</strong><p id="greeting">您好，有什么可以帮您？</p></div>
  <button id="launcher" type="button" aria-expanded="false">客服</button>
</div>
<script src="${WIDGET_SCRIPT_PATH}"></script>
</body>
</html>
`;

export const WIDGET_SCRIPT = `(() => {
  const widget = document.getElementById('widget');
  const panel = document.getElementById('panel');
  const launcher = document.getElementById('launcher');
  const report = () => {
    if (window.parent === window) return;
    const box = widget.getBoundingClientRect();
    window.parent.postMessage({
      type: 'external-support-layout',
      bounds: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
      viewport: { width: window.innerWidth, height: window.innerHeight },
    }, '*');
  };
  launcher.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    launcher.setAttribute('aria-expanded', String(!panel.hidden));
    report();
  });
  window.addEventListener('resize', report);
  report();
})();
`;
