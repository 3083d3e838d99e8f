import { useEffect, useState } from "react";
import { invoke } from "../../bridge/bridge";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";

// The operator's help articles, module-wide: read from web storage at start, replaced whenever
// the operator's client configuration is read (here on a help refresh, and by the account
// screen through acceptHelpArticles), and announced to every reader.

export interface HelpArticle {
  id: string;
  category: string;
  title: string;
  body: string;
}

export const HELP_CONTENT_EVENT = "corvane.help-content";
export const MAX_HELP_ARTICLES = 200;

function isArticle(value: unknown): value is HelpArticle & { disabled?: unknown } {
  if (typeof value !== "object" || value === null) return false;
  const item = value as Record<string, unknown>;
  return ["id", "category", "title", "body"].every((field) => typeof item[field] === "string");
}

const tidy = (item: HelpArticle): HelpArticle => ({ id: item.id, category: item.category, title: item.title, body: item.body });

function readStored(): HelpArticle[] {
  const text = readItem("local", STORAGE_KEYS.helpContent);
  if (text === null) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter(isArticle).slice(0, MAX_HELP_ARTICLES).map(tidy) : [];
  } catch {
    return [];
  }
}

let articles: readonly HelpArticle[] = readStored();

export function helpArticles(): readonly HelpArticle[] {
  return articles;
}

// Re-reads web storage (a new window or a test starts from what is stored).
export function reloadStoredHelpArticles(): void {
  articles = readStored();
}

// The configuration's `settings.help_articles`: disabled ones left out, at most 200 kept,
// written back to web storage and announced. Anything but a list changes nothing.
export function acceptHelpArticles(list: unknown): void {
  if (!Array.isArray(list)) return;
  articles = list
    .filter((item) => isArticle(item) && item.disabled !== true)
    .slice(0, MAX_HELP_ARTICLES)
    .map(tidy);
  writeItem("local", STORAGE_KEYS.helpContent, JSON.stringify(articles));
  window.dispatchEvent(new CustomEvent(HELP_CONTENT_EVENT));
}

interface ClientConfig {
  settings?: { help_articles?: unknown } | null;
}

// Reads the operator's client configuration and takes its help articles.
export async function refreshHelpArticles(): Promise<void> {
  const config = await invoke<ClientConfig | null>("account_request", { action: "config", payload: {} });
  acceptHelpArticles(config?.settings?.help_articles);
}

export function useHelpArticles(): readonly HelpArticle[] {
  const [current, setCurrent] = useState(helpArticles);
  useEffect(() => {
    const changed = () => setCurrent(helpArticles());
    changed();
    window.addEventListener(HELP_CONTENT_EVENT, changed);
    return () => window.removeEventListener(HELP_CONTENT_EVENT, changed);
  }, []);
  return current;
}

// The text a search looks in: title, the body's plain form and the category.
export function articleMatches(article: HelpArticle, search: string, plain: (body: string) => string): boolean {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return true;
  return [article.title, plain(article.body), article.category].join(" ").toLowerCase().includes(wanted);
}
