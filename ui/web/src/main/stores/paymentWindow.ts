// Payment pages open in a window of their own. In the desktop shell that is a top-level window
// of the page's own origin, which the shell never lets call a command; in a plain browser (a
// page under development) a new tab cut off from this page.
import QRCode from "qrcode";
import { insideShell, invoke } from "../../bridge/bridge";
import { paymentAddress } from "../model/commerce";

export const WINDOW_OPEN_FAILED = "支付窗口打开失败，请重试";

export interface PaymentWindowRequest {
  prefix: "payment-" | "recharge-";
  title: string;
  address: unknown;
  minimum?: number;
}

// Opens the page of an https address; answers the window's label ("" when it cannot be closed
// from here). Rejects with the text to show.
export async function openPaymentWindow({ prefix, title, address, minimum }: PaymentWindowRequest): Promise<string> {
  const url = paymentAddress(address);
  const label = `${prefix}${Date.now()}`;
  if (!insideShell()) {
    // With noopener the payment page cannot reach back into this page; the call then answers
    // null whether or not a tab opened, so only a throw counts as failure.
    try {
      window.open(url, label, "noopener,noreferrer");
    } catch {
      throw new Error(WINDOW_OPEN_FAILED);
    }
    return "";
  }
  try {
    await invoke("shell.webview.create_webview_window", {
      label,
      url,
      title,
      width: 900,
      height: 720,
      ...(minimum ? { minWidth: minimum, minHeight: minimum } : {}),
      center: true,
    });
  } catch {
    throw new Error(WINDOW_OPEN_FAILED);
  }
  return label;
}

export function closePaymentWindow(label: string): void {
  if (!label || !insideShell()) return;
  invoke("shell.window.close", { label }).catch(() => undefined);
}

// The checkout text as a QR code picture (a data address, which the page's policy admits).
export function qrPicture(text: unknown): Promise<string> {
  return QRCode.toDataURL(typeof text === "string" ? text : String(text ?? ""), { width: 220, margin: 2 });
}
