import { useEffect, useState } from "react";
import { invoke } from "../../bridge/bridge";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { APPLICATION_ID } from "../model/accountRules";

export type AdvertisementMode = "none" | "internal" | "external";

export interface Advertisement {
  id: string;
  title: string;
  digest: string;
  mode: AdvertisementMode;
  target: string;
}

export const INVALID_LIST_TEXT = "广告数据无效";
export const IMAGES_NOT_READY_TEXT = "广告图片暂未就绪";
export const IMAGE_NOT_READY_TEXT = "广告图片未就绪";
export const IMAGE_INVALID_TEXT = "图片无效";
export const IMAGE_TOO_LARGE_TEXT = "图片过大";

export const IMAGE_LIMIT_BYTES = 1_048_576;
export const IMAGE_TIMEOUT_MS = 10_000;
export const STORED_LIST_LIMIT = 100_000;
// The images that must be drawable before a list is shown: the first slide's.
export const FIRST_SLIDE = 3;
const IMAGE_TYPES = new Set(["image/png", "image/webp"]);
const ID = /^[A-Za-z0-9_-]{20,100}$/;
const DIGEST = /^[0-9a-f]{64}$/;
const MODES = new Set<string>(["none", "internal", "external"]);

const DATABASE = "corvane-public-advertising";
const STORE = "images";

export const API_ORIGIN = __CORVANE_DEFAULT_API_ORIGIN__;

export function storageKey(origin: string = API_ORIGIN): string {
  return `${STORAGE_KEYS.advertisementsStem}${origin}.${APPLICATION_ID}.v1`;
}

export function imageKey(ad: Advertisement, origin: string = API_ORIGIN): string {
  return `${storageKey(origin)}.${ad.id}.${ad.digest}`;
}

export function imageUrl(ad: Advertisement, origin: string = API_ORIGIN): string {
  return `${origin}/api/client/advertisements/${encodeURIComponent(ad.id)}/image?v=${encodeURIComponent(ad.digest)}`;
}

function validItem(item: unknown): item is Advertisement {
  if (typeof item !== "object" || item === null || Array.isArray(item)) return false;
  const { id, title, digest, mode, target } = item as Record<string, unknown>;
  return (
    typeof id === "string" &&
    ID.test(id) &&
    typeof title === "string" &&
    title.length <= 120 &&
    typeof digest === "string" &&
    DIGEST.test(digest) &&
    typeof mode === "string" &&
    MODES.has(mode) &&
    typeof target === "string" &&
    target.length <= 2048
  );
}

// The operator's answer as a list; items that break the rules are dropped, an answer that is
// not a list is refused.
export function readAdvertisements(answer: unknown): Advertisement[] {
  if (!Array.isArray(answer)) throw new Error(INVALID_LIST_TEXT);
  return answer.filter(validItem).map(({ id, title, digest, mode, target }) => ({ id, title, digest, mode, target }));
}

function storedList(): Advertisement[] {
  const text = readItem("local", storageKey());
  if (text === null || text.length >= STORED_LIST_LIMIT) return [];
  try {
    return readAdvertisements(JSON.parse(text));
  } catch {
    return [];
  }
}

// ---- the image caches -------------------------------------------------------------------------

const memory = new Map<string, string>();
const loading = new Map<string, Promise<string>>();

type Database = IDBDatabase | null;
let database: Promise<Database> | null = null;

function openDatabase(): Promise<Database> {
  database ??= new Promise<Database>((resolve) => {
    try {
      if (typeof indexedDB === "undefined") return resolve(null);
      const request = indexedDB.open(DATABASE, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
      request.onblocked = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
  return database;
}

function databaseRead(key: string): Promise<string | null> {
  return openDatabase().then(
    (db) =>
      new Promise<string | null>((resolve) => {
        if (!db) return resolve(null);
        try {
          const request = db.transaction(STORE, "readonly").objectStore(STORE).get(key);
          request.onsuccess = () => resolve(typeof request.result === "string" ? request.result : null);
          request.onerror = () => resolve(null);
        } catch {
          resolve(null);
        }
      }),
  );
}

function databaseWrite(key: string, value: string): Promise<void> {
  return openDatabase().then(
    (db) =>
      new Promise<void>((resolve) => {
        if (!db) return resolve();
        try {
          const transaction = db.transaction(STORE, "readwrite");
          transaction.objectStore(STORE).put(value, key);
          transaction.oncomplete = () => resolve();
          transaction.onerror = () => resolve();
          transaction.onabort = () => resolve();
        } catch {
          resolve();
        }
      }),
  );
}

// Removes what belongs to this origin and application but to no advertisement of `list`.
function databasePrune(keep: Set<string>, stem: string): Promise<void> {
  return openDatabase().then(
    (db) =>
      new Promise<void>((resolve) => {
        if (!db) return resolve();
        try {
          const transaction = db.transaction(STORE, "readwrite");
          const cursor = transaction.objectStore(STORE).openKeyCursor();
          cursor.onsuccess = () => {
            const at = cursor.result;
            if (!at) return;
            const key = String(at.key);
            if (key.startsWith(stem) && !keep.has(key)) transaction.objectStore(STORE).delete(at.key);
            at.continue();
          };
          transaction.oncomplete = () => resolve();
          transaction.onerror = () => resolve();
          transaction.onabort = () => resolve();
        } catch {
          resolve();
        }
      }),
  );
}

export function pruneCaches(list: readonly Advertisement[]): Promise<void> {
  const stem = storageKey();
  const keep = new Set(list.map((ad) => imageKey(ad)));
  for (const key of [...memory.keys()]) if (key.startsWith(stem) && !keep.has(key)) memory.delete(key);
  return databasePrune(keep, stem);
}

export function cachedImage(ad: Advertisement): string | undefined {
  return memory.get(imageKey(ad));
}

function bytesToDataUrl(bytes: Uint8Array, type: string): string {
  let binary = "";
  const CHUNK = 0x8000;
  for (let at = 0; at < bytes.length; at += CHUNK) binary += String.fromCharCode(...bytes.subarray(at, at + CHUNK));
  return `data:${type};base64,${btoa(binary)}`;
}

async function fetchImage(ad: Advertisement): Promise<string> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), IMAGE_TIMEOUT_MS);
  try {
    const response = await fetch(imageUrl(ad), { credentials: "omit", signal: controller.signal });
    const type = (response.headers.get("content-type") ?? "").split(";")[0]!.trim().toLowerCase();
    if (!response.ok || !IMAGE_TYPES.has(type)) throw new Error(IMAGE_NOT_READY_TEXT);
    if (!response.body) throw new Error(IMAGE_INVALID_TEXT);
    // The size is counted as the bytes arrive, whatever the answer claims its length is.
    const reader = response.body.getReader();
    const chunks: Uint8Array[] = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > IMAGE_LIMIT_BYTES) {
        await reader.cancel().catch(() => undefined);
        throw new Error(IMAGE_TOO_LARGE_TEXT);
      }
      chunks.push(value);
    }
    const bytes = new Uint8Array(size);
    let offset = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, offset);
      offset += chunk.byteLength;
    }
    return bytesToDataUrl(bytes, type);
  } finally {
    clearTimeout(timer);
  }
}

// The image of `ad` as a data address, from memory, the database or the operator.
export function loadImage(ad: Advertisement): Promise<string> {
  const key = imageKey(ad);
  const hit = memory.get(key);
  if (hit !== undefined) return Promise.resolve(hit);
  const pending = loading.get(key);
  if (pending) return pending;
  const load = (async () => {
    const stored = await databaseRead(key);
    if (stored !== null) {
      memory.set(key, stored);
      return stored;
    }
    const fetched = await fetchImage(ad);
    memory.set(key, fetched);
    await databaseWrite(key, fetched);
    return fetched;
  })().finally(() => loading.delete(key));
  loading.set(key, load);
  return load;
}

// Whether the browser can draw `source`.
export function decodeImage(source: string): Promise<void> {
  const image = new Image();
  image.src = source;
  return image.decode();
}

let decode: (source: string) => Promise<void> = decodeImage;

// The first slide's images loaded and decoded; rejects when any of them is not.
export async function firstSlideReady(list: readonly Advertisement[]): Promise<void> {
  await Promise.all(list.slice(0, FIRST_SLIDE).map(async (ad) => decode(await loadImage(ad))));
}

export function firstSlideCached(list: readonly Advertisement[]): boolean {
  return list.slice(0, FIRST_SLIDE).every((ad) => memory.has(imageKey(ad)));
}

// ---- the list ---------------------------------------------------------------------------------

let current: Advertisement[] = storedList();
const subscribers = new Set<(list: Advertisement[]) => void>();
let refreshing: Promise<Advertisement[]> | null = null;

export function currentAdvertisements(): Advertisement[] {
  return current;
}

export function subscribeAdvertisements(subscriber: (list: Advertisement[]) => void): () => void {
  subscribers.add(subscriber);
  return () => void subscribers.delete(subscriber);
}

async function runRefresh(): Promise<Advertisement[]> {
  const list = readAdvertisements(await invoke("account_request", { action: "advertisements" }));
  if (JSON.stringify(list) === JSON.stringify(current)) return current;
  try {
    await firstSlideReady(list);
  } catch {
    await pruneCaches(current);
    throw new Error(IMAGES_NOT_READY_TEXT);
  }
  current = list;
  writeItem("local", storageKey(), JSON.stringify(list));
  for (const subscriber of [...subscribers]) subscriber(list);
  await pruneCaches(list);
  return list;
}

// Asks the operator for the list; callers while one runs share its outcome.
export function refreshAdvertisements(): Promise<Advertisement[]> {
  refreshing ??= runRefresh().finally(() => (refreshing = null));
  return refreshing;
}

// ---- for tests --------------------------------------------------------------------------------

export function resetAdvertisements(options: { decode?: (source: string) => Promise<void>; database?: boolean } = {}): void {
  memory.clear();
  loading.clear();
  subscribers.clear();
  refreshing = null;
  decode = options.decode ?? decodeImage;
  if (options.database === false) database = Promise.resolve(null);
  else database = null;
  current = storedList();
}

// The list the carousel may show: the current one once its first images are drawable.
export function useShownAdvertisements(): Advertisement[] {
  const [shown, setShown] = useState<Advertisement[]>(() => (firstSlideCached(current) ? current : []));
  useEffect(() => {
    let generation = 0;
    const follow = (list: Advertisement[]) => {
      const mine = ++generation;
      if (list.length === 0) return setShown([]);
      firstSlideReady(list).then(
        () => mine === generation && setShown(list),
        () => undefined,
      );
    };
    follow(current);
    const stop = subscribeAdvertisements(follow);
    return () => {
      generation += 1;
      stop();
    };
  }, []);
  return shown;
}
