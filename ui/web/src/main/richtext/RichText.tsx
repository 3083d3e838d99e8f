import { clsx } from "clsx";
import type { CSSProperties, KeyboardEvent, ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { openExternalLink } from "../stores/links";
import "./richText.css";
import { safeImage, safeLink, type ImageRules } from "../model/addresses";
import { childNodes, IMAGE_FALLBACK_ALT, nodeAttr, nodeMarks, richDocument, type RichNode } from "./document";

export interface RichTextOptions extends ImageRules {
  // Makes accepted images clickable (a larger preview), with their address and text.
  onOpenImage?: (src: string, alt: string) => void;
}

const ALIGNMENTS = new Set(["left", "center", "right", "justify"]);

function alignment(node: RichNode): CSSProperties["textAlign"] | undefined {
  const value = nodeAttr(node, "textAlign");
  return typeof value === "string" && ALIGNMENTS.has(value) ? (value as CSSProperties["textAlign"]) : undefined;
}

function imageAlignment(align: CSSProperties["textAlign"] | undefined): CSSProperties {
  if (align === "justify") return { width: "100%" };
  if (align === "center") return { marginLeft: "auto", marginRight: "auto" };
  if (align === "right") return { marginLeft: "auto" };
  return {};
}

// A link that never follows its address in the window. Without a public https address it
// looks like a link and does nothing.
function SafeLink({ href, children }: { href: unknown; children: ReactNode }) {
  const address = safeLink(href);
  if (!address) {
    return (
      <a role="link" aria-disabled="true" className="rich-link rich-link-inert">
        {children}
      </a>
    );
  }
  const open = () => openExternalLink(address);
  return (
    <a
      role="link"
      tabIndex={0}
      className="rich-link"
      data-href={address}
      title={address}
      onClick={(event) => {
        event.preventDefault();
        open();
      }}
      onAuxClick={(event) => event.preventDefault()}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          open();
        }
      }}
    >
      {children}
    </a>
  );
}

function SafeImage({ src, alt, options, style }: { src: unknown; alt: unknown; options: RichTextOptions; style?: CSSProperties }) {
  const { t } = usePreferences();
  const address = safeImage(src, options);
  if (!address) return null;
  const text = typeof alt === "string" ? alt : "";
  const common = {
    src: address,
    alt: text,
    loading: "lazy" as const,
    referrerPolicy: "no-referrer" as const,
    className: "rich-image block h-auto max-w-full rounded-md",
    style,
  };
  const onOpen = options.onOpenImage;
  if (!onOpen) return <img {...common} />;
  const open = () => onOpen(address, text || IMAGE_FALLBACK_ALT);
  return (
    <img
      {...common}
      role="button"
      tabIndex={0}
      data-tooltip={t("点击放大查看")}
      className={clsx(common.className, "cursor-zoom-in")}
      onClick={open}
      onKeyDown={(event: KeyboardEvent) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          open();
        }
      }}
    />
  );
}

function withMarks(node: RichNode, text: string): ReactNode {
  let out: ReactNode = text;
  for (const mark of nodeMarks(node)) {
    switch (mark.type) {
      case "bold":
        out = <strong>{out}</strong>;
        break;
      case "italic":
        out = <em>{out}</em>;
        break;
      case "underline":
        out = <u>{out}</u>;
        break;
      case "strike":
        out = <s>{out}</s>;
        break;
      case "code":
        out = <code>{out}</code>;
        break;
      case "link":
        out = <SafeLink href={mark.attrs?.href}>{out}</SafeLink>;
        break;
      default:
        break;
    }
  }
  return out;
}

function DocumentNode({ node, options }: { node: RichNode; options: RichTextOptions }): ReactNode {
  const children = childNodes(node).map((child, index) => <DocumentNode key={index} node={child} options={options} />);
  const align = alignment(node);
  const style = align ? { textAlign: align } : undefined;
  switch (node.type) {
    case "doc":
      return <div>{children}</div>;
    case "paragraph":
      return <p style={style}>{children}</p>;
    case "bulletList":
      return <ul>{children}</ul>;
    case "orderedList": {
      const start = nodeAttr(node, "start");
      return <ol start={typeof start === "number" && Number.isFinite(start) ? Math.trunc(start) : 1}>{children}</ol>;
    }
    case "listItem":
      return <li>{children}</li>;
    case "blockquote":
      return <blockquote>{children}</blockquote>;
    case "codeBlock":
      return (
        <pre>
          <code>{children}</code>
        </pre>
      );
    case "hardBreak":
      return <br />;
    case "horizontalRule":
      return <hr />;
    case "table":
      return (
        <table>
          <tbody>{children}</tbody>
        </table>
      );
    case "tableRow":
      return <tr>{children}</tr>;
    case "tableHeader":
      return <th style={style}>{children}</th>;
    case "tableCell":
      return <td style={style}>{children}</td>;
    case "heading": {
      const level = nodeAttr(node, "level");
      const clamped = typeof level === "number" && Number.isFinite(level) ? Math.min(6, Math.max(1, Math.trunc(level))) : 2;
      const Heading = `h${clamped}` as "h1";
      return <Heading style={style}>{children}</Heading>;
    }
    case "image":
      return <SafeImage src={nodeAttr(node, "src")} alt={nodeAttr(node, "alt")} options={options} style={imageAlignment(align)} />;
    case "text":
      return typeof node.text === "string" ? withMarks(node, node.text) : null;
    default:
      return null;
  }
}

function markdownComponents(options: RichTextOptions): Components {
  return {
    a: ({ href, children }) => <SafeLink href={href}>{children}</SafeLink>,
    img: ({ src, alt }) => <SafeImage src={src} alt={alt} options={options} />,
  };
}

// Operator text as elements: a rich-text document node by node, anything else as Markdown with
// the GitHub extensions and without its raw HTML. The caller adds the styling class.
export function RichText({ value, options = {}, className }: { value: string; options?: RichTextOptions; className?: string }) {
  const doc = richDocument(value);
  return (
    <div className={clsx("rich-text", className)} data-rich-format={doc ? "document" : "markdown"}>
      {doc ? (
        <DocumentNode node={doc} options={options} />
      ) : (
        <Markdown remarkPlugins={[remarkGfm]} skipHtml components={markdownComponents(options)}>
          {value}
        </Markdown>
      )}
    </div>
  );
}
