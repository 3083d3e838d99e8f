// The subscription reader under inputs changed at random from real subscriptions (a fixed start,
// so a run repeats): whatever it is given, it either answers lines the backend's line reader
// takes (a text name, protocol and server, a whole port 1–65535, a plain map of parameters, a
// protocol of the catalogue) or refuses with one text, never with an exception of its own.
import { describe, expect, it, vi } from "vitest";
import { PROTOCOL_NAMES } from "./protocols";
import { parseSubscription } from "./subscriptionText";

const b64 = (value: string) => Buffer.from(value, "utf8").toString("base64");

const SEEDS = [
  "ss://YWVzLTI1Ni1nY206cEBzczp3b3Jk@us01.example:8388#%F0%9F%87%BA%F0%9F%87%B8%20US",
  b64("vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=ws&path=%2Fws#A\ntrojan://pw@b.example:8443#B"),
  `vmess://${b64(JSON.stringify({ ps: "HK", add: "hk.example", port: "8443", id: "b831381d-6324-4d53-ad4f-8cda48b30811", net: "ws" }))}`,
  "proxies:\n  - {name: a, type: trojan, server: t.example, port: 443, password: p}\n  - {name: b, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}\n",
  // Ports the share links refuse, in the document form and in the client's own array form.
  '[{"name":"a","type":"trojan","server":"t","port":"0x1bb"},{"name":"b","type":"trojan","server":"t","port":99999}]',
  '[{"name":"Own","protocol":"ssh","server":"o.example","port":70000,"parameters":{"username":"root"}}]',
  '[{"name":"Own","protocol":"socks6","server":"o.example","port":1080,"parameters":{}}]',
  '[{"protocol":"ssh","server":["o.example"],"port":22,"parameters":{}}]',
  // Anchors, merge keys and unquoted numbers as operators write documents.
  "base: &b {type: ss, cipher: aes-128-gcm, password: 012345}\ntls: &t {sni: s.example}\nproxies:\n  - {<<: *b, name: a, server: 例子.example, port: 8388}\n  - {<<: [*t, *b], name: b, type: trojan, server: t.example, port: 443}\n",
  `vmess://${b64(JSON.stringify({ v: "2", ps: "", add: "v.example", port: "80", id: "b831381d-6324-4d53-ad4f-8cda48b30811", net: "tcp", type: "http", host: "h.example", path: "/a,/b" }))}#VM`,
  "hy2://user:pass@例子.example:8443/?sni=s.example&insecure=0#H\ntuic://b831381d-6324-4d53-ad4f-8cda48b30811:p@t.example:443?congestion_control=bbr#T",
];

const BYTES = ["", "0", "9", "-", ":", ",", "\n", "{", "}", "[", "]", '"', "#", "@", "/", "%", "=", "&", "?", "x", "\u0000", "é"];

function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mutate(text: string, next: () => number): string {
  const pick = (n: number) => Math.floor(next() * n);
  let out = text;
  for (let changes = 1 + pick(4); changes > 0; changes--) {
    const at = pick(out.length + 1);
    switch (pick(5)) {
      case 0:
        out = out.slice(0, at) + BYTES[pick(BYTES.length)] + out.slice(at + 1);
        break;
      case 1:
        out = out.slice(0, at) + BYTES[pick(BYTES.length)] + out.slice(at);
        break;
      case 2:
        out = out.slice(0, at) + out.slice(at + 1 + pick(8));
        break;
      case 3:
        out = out.slice(0, at) + out.slice(pick(out.length), pick(out.length)) + out.slice(at);
        break;
      default: {
        const other = SEEDS[pick(SEEDS.length)]!;
        out = out.slice(0, at) + other.slice(pick(other.length + 1));
      }
    }
  }
  return out;
}

function checkLines(text: string): void {
  let lines: unknown;
  try {
    lines = parseSubscription(text);
  } catch (refusal) {
    expect(typeof refusal, `refusal of ${JSON.stringify(text)}`).toBe("string");
    expect(refusal).not.toBe("");
    return;
  }
  expect(Array.isArray(lines)).toBe(true);
  for (const line of lines as Record<string, unknown>[]) {
    const where = `line of ${JSON.stringify(text)}: ${JSON.stringify(line)}`;
    expect(typeof line.name, where).toBe("string");
    expect(typeof line.server, where).toBe("string");
    expect(typeof line.protocol === "string" && Object.hasOwn(PROTOCOL_NAMES, line.protocol), where).toBe(true);
    const port = line.port;
    expect(typeof port === "number" && Number.isInteger(port) && port >= 1 && port <= 65535, where).toBe(true);
    const parameters = line.parameters;
    expect(typeof parameters === "object" && parameters !== null && !Array.isArray(parameters), where).toBe(true);
  }
}

describe("subscription reader under changed inputs", () => {
  it("answers lines the backend takes or one refusal text, for every seed and 3000 changes of them", () => {
    // The YAML reader warns of odd anchors in changed documents; thousands of those say nothing.
    const quiet = vi.spyOn(process, "emitWarning").mockImplementation(() => undefined);
    try {
      for (const seed of SEEDS) checkLines(seed);
      const next = random(67);
      for (let i = 0; i < 3000; i++) checkLines(mutate(SEEDS[Math.floor(next() * SEEDS.length)]!, next));
    } finally {
      quiet.mockRestore();
    }
  });
});
