// The operator's captcha page: a small human check served at /qentra-captcha.html that talks to
// the page embedding it through window messages. It answers only to the parent origin named in
// its query, tags every message with the channel it was given, and hands over a token that the
// account actions accept once.
import { randomBytes } from 'node:crypto';

export const CAPTCHA_PAGE_PATH = '/qentra-captcha.html';
export const CAPTCHA_SCRIPT_PATH = '/qentra-captcha.js';
export const CAPTCHA_VERIFY_PATH = '/qentra-captcha/verify';
const TOKEN_TTL_MS = 5 * 60_000;

export const CAPTCHA_PAGE_POLICY = "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; frame-ancestors *";

export const CAPTCHA_PAGE = `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>人机验证</title>
<style>
  html, body { margin: 0; background: transparent; }
  body { font: 14px system-ui, sans-serif; color: #1f2937; }
  .box { display: flex; align-items: center; gap: 12px; padding: 14px 16px; border: 1px solid #d1d5db; border-radius: 10px; background: #f9fafb; }
  button { font: inherit; padding: 6px 14px; border-radius: 8px; border: 1px solid #6b7280; background: #fff; cursor: pointer; }
  button:disabled { opacity: .6; cursor: default; }
  #state { color: #4b5563; }
</style>
</head>
<body>
<div class="box"><button id="check" type="button">我不是机器人</button><span id="state"></span></div>
<script src="${CAPTCHA_SCRIPT_PATH}"></script>
</body>
</html>
`;

export const CAPTCHA_SCRIPT = `(() => {
  const query = new URLSearchParams(location.search);
  const channel = query.get('channel') || '';
  let parentOrigin = null;
  try { parentOrigin = new URL(query.get('parent') || '').origin; } catch (e) { parentOrigin = null; }
  const send = (message) => {
    if (!parentOrigin || parentOrigin === 'null' || window.parent === window) return;
    window.parent.postMessage(Object.assign({ type: 'qentra-captcha', channel, height: document.body.scrollHeight + 4 }, message), parentOrigin);
  };
  const button = document.getElementById('check');
  const state = document.getElementById('state');
  button.addEventListener('click', async () => {
    button.disabled = true;
    state.textContent = '验证中…';
    try {
      const answer = await fetch('${CAPTCHA_VERIFY_PATH}', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ channel }) });
      if (!answer.ok) throw new Error(String(answer.status));
      const { token } = await answer.json();
      state.textContent = '已通过';
      send({ token });
    } catch (e) {
      button.disabled = false;
      state.textContent = '验证失败';
      send({ error: 'verify-failed' });
    }
  });
  send({});
})();
`;

// Tokens the page handed out; each is good for one account action.
export class CaptchaTokens {
  private readonly issued = new Map<string, number>();

  issue(now = Date.now()): string {
    for (const [token, at] of this.issued) if (now - at > TOKEN_TTL_MS) this.issued.delete(token);
    const token = `cap_${randomBytes(24).toString('base64url')}`;
    this.issued.set(token, now);
    return token;
  }

  consume(token: unknown, now = Date.now()): boolean {
    if (typeof token !== 'string') return false;
    const at = this.issued.get(token);
    this.issued.delete(token);
    return at !== undefined && now - at <= TOKEN_TTL_MS;
  }

  clear() {
    this.issued.clear();
  }
}
