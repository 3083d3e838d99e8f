// The support chat's store as the page uses it: one chat run per mount wired to the backend and
// the operator's socket, the page's timers and window events, attachment addresses, and the files
// that join the tray (from the shell's file dialog, a file input or a paste).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { operatorSocketAccess } from "../stores/operatorSocket";
import { usePageRefresh } from "../stores/pageRefresh";
import { useVisibleInterval } from "../stores/visibility";
import { SUPPORT } from "../stores/navigation";
import { READ_REFRESH_MS, startChat, type ChatRun, type ChatState, type TrayFile } from "./chat";
import { fileKind, type AttachmentKind } from "./model";

export const POLICY_REFRESH_EVENT = "corvane.support-policy-refresh";

const uuid = () => crypto.randomUUID();

function newRun(): ChatRun {
  return startChat({
    ...operatorSocketAccess,
    openSocket: (address) => new WebSocket(address),
    upload: (args) => invoke("support_upload", args),
    download: (id, name) => invoke("support_download", { id, name }),
    dispatch: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
    uuid,
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    random: Math.random,
  });
}

export interface SupportChat {
  run: ChatRun;
  state: ChatState;
}

// One run for the page's life; `shown` is whether the page is the one on screen.
export function useSupportChat(shown: boolean): SupportChat {
  const [run] = useState(newRun);
  useEffect(
    () => () => {
      run.stop();
      forgetAttachmentSources();
    },
    [run],
  );
  const state = useSyncExternalStore(run.subscribe, run.state);

  useVisibleInterval(true, READ_REFRESH_MS, () => {
    void run.reloadRead();
    run.refreshPolicy();
  });
  useEffect(() => {
    const refresh = () => run.refreshPolicy();
    window.addEventListener("focus", refresh);
    window.addEventListener(POLICY_REFRESH_EVENT, refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener(POLICY_REFRESH_EVENT, refresh);
    };
  }, [run]);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  usePageRefresh([SUPPORT], async () => {
    if (!shownRef.current) return;
    await Promise.all([run.reloadMessages(), run.reloadRead()]);
  });
  return { run, state };
}

// The address an attachment is shown from: a data address the backend makes of its bytes.
const sources = new Map<string, Promise<string>>();

export function attachmentSource(id: string): Promise<string> {
  let known = sources.get(id);
  if (!known) {
    known = invoke<{ src?: unknown }>("support_preview", { id }).then((answer) => {
      const src = typeof answer?.src === "string" ? answer.src : "";
      if (src === "") throw new Error("附件不可用");
      return src;
    });
    // A failure is not kept: the next view asks again.
    known.catch(() => sources.delete(id));
    sources.set(id, known);
  }
  return known;
}

export function forgetAttachmentSources() {
  sources.clear();
}

function base64Of(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

const TYPES: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", mp4: "video/mp4", webm: "video/webm", mov: "video/quicktime", m4v: "video/x-m4v", pdf: "application/pdf", txt: "text/plain", csv: "text/csv" };
export const typeOfName = (name: string) => TYPES[name.slice(name.lastIndexOf(".") + 1).toLowerCase()] ?? "";

function trayFileOf(name: string, type: string, size: number, read: () => Promise<string>): TrayFile {
  const file: TrayFile = { key: uuid(), name, type, size, nonce: uuid(), read };
  return file;
}

// A file from the page (file input or paste); its bytes are read when it is sent or previewed.
export function trayFileOfBlob(blob: Blob, name: string): TrayFile {
  let read: Promise<string> | null = null;
  return trayFileOf(name, blob.type || typeOfName(name), blob.size, () => (read ??= blob.arrayBuffer().then((b) => base64Of(new Uint8Array(b)))));
}

export function pastedImageName(type: string): string {
  return `粘贴图片-${uuid()}${type === "image/png" ? ".png" : ".jpg"}`;
}

// The shell's file dialog for one kind of attachment; nothing chosen is an empty list.
export async function chooseFiles(kind: AttachmentKind): Promise<TrayFile[]> {
  const answer = await invoke<unknown>("support_choose_files", { kind });
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((f): f is { name: string; data: string } => typeof f?.name === "string" && typeof f?.data === "string")
    .map((f) => {
      const padding = f.data.endsWith("==") ? 2 : f.data.endsWith("=") ? 1 : 0;
      return trayFileOf(f.name, typeOfName(f.name), Math.max(0, (f.data.length / 4) * 3 - padding), async () => f.data);
    });
}

export const FILE_INPUT_TYPES: Record<AttachmentKind, string> = {
  image: "image/jpeg,image/png,.jpg,.jpeg,.png",
  video: "video/mp4,video/webm,video/quicktime,video/x-m4v,.mp4,.webm,.mov,.m4v",
  file: "application/pdf,text/plain,text/csv,.pdf,.txt,.csv",
};

export const trayKind = (file: TrayFile) => fileKind(file.name, file.type);

export { failureText, insideShell };
