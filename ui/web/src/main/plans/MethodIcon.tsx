import { Wallet } from "lucide-react";
import { methodIcon } from "../model/commerce";

// Small pictures of the common payment methods, drawn here so they need no image address.
const PICTURES = {
  alipay: { colour: "#1677ff", glyph: "A" },
  wechat: { colour: "#07c160", glyph: "W" },
  usdt: { colour: "#26a17b", glyph: "₮" },
} as const;

export function MethodIcon({ name }: { name: string }) {
  const kind = methodIcon(name);
  if (!kind) return <Wallet className="size-5 shrink-0 text-muted-foreground" aria-hidden="true" />;
  const { colour, glyph } = PICTURES[kind];
  return (
    <svg viewBox="0 0 20 20" className="size-5 shrink-0" aria-hidden="true" data-method-icon={kind}>
      <rect width="20" height="20" rx="5" fill={colour} />
      <text x="10" y="14.5" textAnchor="middle" fontSize="12" fontWeight="700" fill="#fff">
        {glyph}
      </text>
    </svg>
  );
}
