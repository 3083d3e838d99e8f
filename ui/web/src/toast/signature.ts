import { isValidElement, type ReactNode } from "react";

function collect(node: ReactNode, out: string[]): void {
  if (node === null || node === undefined || typeof node === "boolean") return;
  if (typeof node === "string" || typeof node === "number" || typeof node === "bigint") {
    out.push(String(node));
    return;
  }
  if (Array.isArray(node)) {
    for (const child of node) collect(child as ReactNode, out);
    return;
  }
  if (isValidElement(node)) {
    collect((node.props as { children?: ReactNode }).children, out);
  }
}

// The content reduced to its texts, so that a screen re-rendering the same message is
// recognised as the same message.
export function textSignature(content: ReactNode): string {
  const texts: string[] = [];
  collect(content, texts);
  return texts.join("|");
}
