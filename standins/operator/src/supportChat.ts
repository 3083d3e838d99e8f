// The support chat over the support socket: a client sends `{body, nonce}`; the operator stores it
// once per nonce, echoes it back with the nonce "user:" + nonce (a re-sent message is echoed again
// and not stored twice), and a scripted staff member answers each new message.
import type { State, SupportMessage } from './state.js';

export const CHAT_BODY_MAX_CHARS = 1000;
const NONCE_MAX_CHARS = 64;
export const STAFF_REPLY_PREFIX = '客服已收到：';
const STAFF_REPLY_QUOTE_CHARS = 40;

export interface ChatOutcome {
  // The stored message as the client sees it (without its owner), to echo.
  echo: Omit<SupportMessage, 'userId'>;
  // True when the nonce was new and the message was stored now.
  fresh: boolean;
}

const view = ({ userId: _owner, ...m }: SupportMessage) => m;

// Null for a frame that is not a chat message; such frames are ignored, as the operator does.
export function receiveChat(state: State, userId: number, text: string, now: number): ChatOutcome | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const { body, nonce } = parsed as { body?: unknown; nonce?: unknown };
  if (typeof body !== 'string' || typeof nonce !== 'string') return null;
  const trimmed = body.trim();
  if (trimmed === '' || [...trimmed].length > CHAT_BODY_MAX_CHARS || nonce === '' || nonce.length > NONCE_MAX_CHARS) return null;
  const echoNonce = `user:${nonce}`;
  const known = state.messages.find((m) => m.userId === userId && m.sender === 'user' && m.nonce === echoNonce);
  if (known) return { echo: view(known), fresh: false };
  const message: SupportMessage = { id: state.nextId.message++, userId, sender: 'user', type: 'text', body: trimmed, created_at: now, nonce: echoNonce };
  state.messages.push(message);
  return { echo: view(message), fresh: true };
}

export function staffReply(state: State, userId: number, to: string, now: number): Omit<SupportMessage, 'userId'> {
  const quoted = [...to].slice(0, STAFF_REPLY_QUOTE_CHARS).join('');
  const message: SupportMessage = { id: state.nextId.message++, userId, sender: 'admin', type: 'text', body: `${STAFF_REPLY_PREFIX}${quoted}`, created_at: now, nonce: null };
  state.messages.push(message);
  return view(message);
}
