// A stand-in for the page's WebSocket (stub it with `vi.stubGlobal("WebSocket", OpeningSocket)`):
// every socket opens on its own a moment after it is made, keeps what it is sent, and hears what
// a test hands to `receive`.
export class OpeningSocket {
  static opened: OpeningSocket[] = [];
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readyState = 0;
  sent: string[] = [];
  constructor(readonly url: string) {
    OpeningSocket.opened.push(this);
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen?.(new Event("open"));
    });
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
  // Every open socket hears it: the notification hub keeps one of its own beside the chat's.
  static receive(value: unknown) {
    for (const socket of OpeningSocket.opened) {
      if (socket.readyState === 1) socket.onmessage?.(new MessageEvent("message", { data: JSON.stringify(value) }));
    }
  }
}
