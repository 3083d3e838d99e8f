import { describe, expect, it } from "vitest";
import { editorFromEntry, editorUrl, emptyEditor, entryAddress, entryProtocol, type ProxyEntryView } from "./proxyEditor";

const entry = (fields: Partial<ProxyEntryView>): ProxyEntryView => ({
  displayAddress: "",
  protocol: "",
  id: "local:1",
  name: "office",
  url: "",
  username: "",
  passwordSet: false,
  managed: false,
  selected: false,
  ...fields,
});

describe("proxy editor", () => {
  it.each([
    [{ name: "", address: "1.2.3.4", port: "1080" }, { error: "请输入名称和服务器地址" }],
    [{ name: "a", address: "  ", port: "1080" }, { error: "请输入名称和服务器地址" }],
    [{ name: "a", address: "socks5://1.2.3.4", port: "1080" }, { error: "地址无需协议前缀" }],
    [{ name: "a", address: "1.2.3.4", port: "0" }, { error: "端口范围为 1–65535" }],
    [{ name: "a", address: "1.2.3.4", port: "65536" }, { error: "端口范围为 1–65535" }],
    [{ name: "a", address: "1.2.3.4", port: "10 80" }, { error: "端口范围为 1–65535" }],
    [{ name: "a", address: "1.2.3.4", port: "" }, { error: "端口范围为 1–65535" }],
    [{ name: "a", address: "user@1.2.3.4", port: "1080" }, { error: "请输入有效的服务器地址" }],
    [{ name: "a", address: "host/path", port: "1080" }, { error: "请输入有效的服务器地址" }],
    [{ name: "a", address: "my host", port: "1080" }, { error: "请输入有效的服务器地址" }],
    [{ name: "a", address: " 127.0.0.1 ", port: " 1080 " }, { url: "socks5://127.0.0.1:1080" }],
    [{ name: "a", address: "::1", port: "1080" }, { url: "socks5://[::1]:1080" }],
    [{ name: "a", address: "[2001:db8::1]", port: "8080", type: "http" }, { url: "http://[2001:db8::1]:8080" }],
    [{ name: "a", address: "Proxy.Example.com", port: "3128", type: "http" }, { url: "http://proxy.example.com:3128" }],
  ])("%j gives %j", (fields, expected) => {
    expect(editorUrl({ ...emptyEditor(), ...fields })).toEqual(expected);
  });

  it("fills the editor from an own proxy's URL, with default ports and no password", () => {
    expect(editorFromEntry(entry({ url: "https://proxy.example.com", username: "me", passwordSet: true }))).toMatchObject({
      id: "local:1",
      type: "https",
      address: "proxy.example.com",
      port: "443",
      username: "me",
      password: "",
      passwordSet: true,
    });
    expect(editorFromEntry(entry({ url: "http://10.0.0.1" }))).toMatchObject({ type: "http", port: "80" });
    expect(editorFromEntry(entry({ url: "socks5h://[::1]:1080" }))).toMatchObject({ type: "socks5h", address: "::1", port: "1080" });
  });

  it("shows the operator's masked address and an own proxy's host and port", () => {
    expect(entryAddress(entry({ managed: true, displayAddress: "127.***.***.1", url: "" }))).toBe("127.***.***.1");
    expect(entryAddress(entry({ managed: true, displayAddress: "" }))).toBe("***");
    expect(entryAddress(entry({ url: "socks5://[::1]:1080" }))).toBe("[::1]:1080");
    expect(entryProtocol(entry({ url: "https://a:1" }))).toBe("HTTPS");
    expect(entryProtocol(entry({ url: "socks5h://a:1" }))).toBe("SOCKS5");
    expect(entryProtocol(entry({ protocol: "HTTP", url: "socks5://a:1" }))).toBe("HTTP");
  });
});
