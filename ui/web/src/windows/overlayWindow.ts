// What the chat's extra windows (message menu, media viewer) ask the shell about themselves, and
// the attachment previews the media viewer reads: their views send no command of their own.
import { bridge } from "../bridge/bridge";

// Raises the window above the main one, where the chat's overlays live.
export function raiseOverlay(): Promise<unknown> {
  return bridge().invoke("support_overlay_level");
}

export async function showAndFocus(): Promise<void> {
  await bridge().invoke("shell.window.show");
  await bridge().invoke("shell.window.set_focus");
}

export async function hideWindow(): Promise<void> {
  await bridge().invoke("shell.window.hide");
}

export async function closeWindow(): Promise<void> {
  await bridge().invoke("shell.window.close", { label: bridge().currentWindow().label });
}

// The address an attachment is shown from; rejects when the backend gives none.
export async function previewAddress(attachment: string): Promise<string> {
  const answer = await bridge().invoke<{ src?: unknown }>("support_preview", { id: attachment });
  if (typeof answer?.src !== "string" || answer.src === "") throw "empty preview address";
  return answer.src;
}
