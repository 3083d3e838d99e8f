// Guarded web storage: disabled or full storage never stops the front end, it only stops
// things from being remembered.

export type StorageAreaName = "local" | "session";

export const KEY_PREFIX = "corvane.";
export const LEGACY_KEY_PREFIX = "qentra.";

// Register of the keys this front end uses. Keys that carry an origin, application id or
// account are built by their owners from these stems.
export const STORAGE_KEYS = {
  preferences: "corvane.ui-preferences.v1", // local: the preferences record
  theme: "corvane.theme", // local: the theme alone, read only without a record
  node: "corvane.node", // local: selected line id or "automatic"
  latency: "corvane.latency", // local: latency results by line id
  networkOptions: "corvane.network-options", // local: {systemProxy, tun}
  engine: "corvane.engine", // local: kernel engine last used
  connectionView: "corvane.connection-view", // local: mode tab of the connect card
  routesSort: "corvane.routes.sort", // local: sort order of the line picker
  advertisementsStem: "corvane.advertisements.", // local: + origin + "." + app id + ".v1"
  accountViewStem: "corvane.account-view.", // local: + app id + ".v1" (profile: + ".profile." + user)
  plansStem: "corvane.plans.", // local: + origin + "." + app id + ".v1"
  helpContent: "corvane.help-content.v1", // local: help articles
  pushSeenStem: "corvane.push-seen.", // local: + e-mail (delivered ids: + ".delivered")
  readNoticesStem: "corvane.read-notices.", // local: + e-mail
  updateIgnored: "corvane.update-ignored", // local: version never to be reminded of
  updateLater: "corvane.update-later", // session: version postponed for this session
  supportReadPosition: "corvane.support.read-position.v2", // session: support chat scroll position
} as const;

export function storageArea(name: StorageAreaName): Storage | null {
  try {
    const area = name === "local" ? globalThis.localStorage : globalThis.sessionStorage;
    return area ?? null;
  } catch {
    return null;
  }
}

export function readItem(name: StorageAreaName, key: string): string | null {
  try {
    return storageArea(name)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(name: StorageAreaName, key: string, value: string): boolean {
  try {
    const area = storageArea(name);
    if (!area) return false;
    area.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeItem(name: StorageAreaName, key: string): boolean {
  try {
    const area = storageArea(name);
    if (!area) return false;
    area.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

// Older versions stored the same keys under another prefix. Copy each once: an existing new
// key always wins and the old keys stay, so running this again changes nothing.
export function copyLegacyKeys(area: Storage | null): void {
  if (!area) return;
  try {
    const legacy: string[] = [];
    for (let index = 0; index < area.length; index += 1) {
      const key = area.key(index);
      if (key !== null && key.startsWith(LEGACY_KEY_PREFIX)) legacy.push(key);
    }
    for (const key of legacy) {
      const renamed = KEY_PREFIX + key.slice(LEGACY_KEY_PREFIX.length);
      if (area.getItem(renamed) !== null) continue;
      const value = area.getItem(key);
      if (value !== null) area.setItem(renamed, value);
    }
  } catch {
    // Storage that cannot be listed or written keeps whatever was copied so far.
  }
}

const ACCOUNT_VIEW_KEY = /^corvane\.account-view\..+\.v1$/;

// Forgets the cached account views (local) and the support chat's read position (session);
// answers how many account views were removed. Unlike the guarded helpers above this throws
// when storage refuses, because the caller must not report a clean-up that did not happen.
export function clearAccountViewCaches(): number {
  const local = storageArea("local");
  let removed = 0;
  if (local) {
    const keys: string[] = [];
    for (let index = 0; index < local.length; index += 1) {
      const key = local.key(index);
      if (key !== null && ACCOUNT_VIEW_KEY.test(key)) keys.push(key);
    }
    for (const key of keys) {
      local.removeItem(key);
      removed += 1;
    }
  }
  storageArea("session")?.removeItem(STORAGE_KEYS.supportReadPosition);
  return removed;
}
