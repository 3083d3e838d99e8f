// The YAML (and JSON) reader of subscription documents. Operators write Clash documents with
// anchors, aliases and `<<` merge keys and leave numbers unquoted; this reader applies the merges,
// keeps what the kernel reads as text exactly as it was written, and bounds how far aliases may
// expand the document instead of how often they are used.
import { isAlias, isMap, isPair, isScalar, isSeq, parseDocument, type Alias, type Document, type Scalar } from "yaml";

// Characters of the largest subscription text; the expansion bound is set from it.
export const YAML_TEXT_LIMIT = 1_048_576;
// A document without aliases never expands beyond its own text, so this leaves room for a normal
// document sharing anchors between its entries while an alias bomb stops early.
export const EXPANDED_LIMIT = 4 * YAML_TEXT_LIMIT;
export const EXPANSION_ERROR = "YAML 别名展开后超过 4MB";

// Keys that would reach a prototype when a document's map is copied into an ordinary object,
// or shadow one; no kernel option carries these names.
export const UNSAFE_KEYS: ReadonlySet<string> = new Set(["__proto__", "constructor", "prototype"]);

// Options the kernel reads as text, at any depth: an unquoted `password: 012345` or
// `short-id: 0123` is still the text the operator wrote, not the number YAML makes of it. The
// values of a `headers` map are text as well.
const TEXT_KEYS: ReadonlySet<string> = new Set([
  "name", "server", "password", "username", "uuid", "token", "auth", "auth-str", "auth-key", "psk", "key",
  "pre-shared-key", "private-key", "public-key", "short-id", "obfs", "obfs-password", "obfs-param",
  "protocol-param", "cipher", "sni", "servername", "host", "path", "grpc-service-name", "flow",
  "client-fingerprint", "fingerprint", "network", "network-name", "network-secret", "exit-node",
  "hostname", "identity-secret", "world", "seed", "ports", "port-range", "version-hint", "encryption",
  "alpn", "headers", "Host",
]);

type YamlNode = Document["contents"] | Alias | Scalar | undefined;

// The reader's own failure for a document it cannot turn into values (the callers answer with
// their own texts); the expansion bound is reported as EXPANSION_ERROR itself.
class YamlShapeError extends Error {}

class Reader {
  private used = 0;
  private readonly targets = new Map<Alias, YamlNode>();
  // Collections being read: an alias to one of them would read it without end.
  private readonly open = new Set<unknown>();

  constructor(root: YamlNode) {
    this.findAnchors(root);
  }

  // Each alias refers to the last node before it that carries its anchor.
  private findAnchors(root: YamlNode): void {
    const current = new Map<string, YamlNode>();
    const walk = (node: unknown): void => {
      if (isAlias(node)) {
        const target = current.get(node.source);
        if (target !== undefined) this.targets.set(node, target);
        return;
      }
      if ((isScalar(node) || isMap(node) || isSeq(node)) && node.anchor) current.set(node.anchor, node as YamlNode);
      if (isMap(node) || isSeq(node)) {
        for (const item of node.items) {
          if (isPair(item)) {
            walk(item.key);
            walk(item.value);
          } else walk(item);
        }
      }
    };
    walk(root);
  }

  private spend(size: number): void {
    this.used += Math.max(1, size);
    if (this.used > EXPANDED_LIMIT) throw EXPANSION_ERROR;
  }

  private resolve(node: unknown): unknown {
    if (!isAlias(node)) return node;
    const target = this.targets.get(node);
    if (target === undefined) throw new YamlShapeError(`unknown alias ${node.source}`);
    return target;
  }

  value(raw: unknown, textual: boolean): unknown {
    const node = this.resolve(raw);
    if (node === null || node === undefined) {
      this.spend(1);
      return null;
    }
    if (isScalar(node)) return this.scalar(node, textual);
    if (this.open.has(node)) throw new YamlShapeError("an alias refers to its own collection");
    if (isSeq(node)) {
      this.spend(1);
      this.open.add(node);
      const items = node.items.map((item) => (isPair(item) ? this.pairs([item], textual) : this.value(item, textual)));
      this.open.delete(node);
      return items;
    }
    if (isMap(node)) {
      this.open.add(node);
      const map = this.pairs(node.items, textual);
      this.open.delete(node);
      return map;
    }
    throw new YamlShapeError("unknown node");
  }

  private scalar(node: Scalar, textual: boolean): unknown {
    const { value } = node;
    if (typeof value === "string") {
      this.spend(value.length);
      return value;
    }
    if (value === null || value === undefined) {
      this.spend(1);
      return null;
    }
    const written = node.source ?? String(value);
    this.spend(written.length);
    if (textual || typeof value === "symbol") return written;
    if (typeof value === "number" || typeof value === "boolean") return value;
    return written;
  }

  private key(raw: unknown): string {
    const node = this.resolve(raw);
    if (!isScalar(node)) throw new YamlShapeError("a map key that is not text");
    const { value } = node;
    return typeof value === "string" ? value : (node.source ?? String(value));
  }

  // The members of a map: its own keys first, then those of each merged map that are not there
  // yet, earlier merged maps before later ones.
  private pairs(items: readonly unknown[], textual: boolean): Record<string, unknown> {
    this.spend(1);
    const out = Object.create(null) as Record<string, unknown>;
    const merged: unknown[] = [];
    for (const pair of items) {
      if (!isPair(pair)) throw new YamlShapeError("a map item that is not a pair");
      if (isScalar(pair.key) && typeof pair.key.value === "symbol") {
        merged.push(pair.value);
        continue;
      }
      const key = this.key(pair.key);
      this.spend(key.length);
      const value = this.value(pair.value, textual || TEXT_KEYS.has(key));
      if (!UNSAFE_KEYS.has(key) && !Object.hasOwn(out, key)) out[key] = value;
    }
    for (const raw of merged) {
      const source = this.resolve(raw);
      const maps = isSeq(source) ? source.items : [source];
      for (const item of maps) {
        if (!isMap(this.resolve(item))) throw new YamlShapeError("a merge of something that is not a map");
        const members = this.value(item, textual) as Record<string, unknown>;
        for (const key of Object.keys(members)) {
          if (!Object.hasOwn(out, key)) out[key] = members[key];
        }
      }
    }
    return out;
  }
}

// The document's value with merges applied; maps are null-prototype objects without the unsafe
// keys. Throws EXPANSION_ERROR when aliases expand it past the bound, and an Error for text that
// is not one well-formed YAML document.
export function readYamlDocument(source: string): unknown {
  const document = parseDocument(source, { merge: true });
  if (document.errors.length > 0) throw document.errors[0];
  return new Reader(document.contents as YamlNode).value(document.contents, false);
}
