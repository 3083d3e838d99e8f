import { insideShell, invoke } from "../../bridge/bridge";

// Text to the system clipboard: through the backend inside the desktop shell, through the
// browser's clipboard elsewhere. Resolves whether it was written.
export async function writeClipboardText(text: string): Promise<boolean> {
  try {
    if (insideShell()) await invoke("clipboard_write_text", { text });
    else await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
