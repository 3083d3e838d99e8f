// The devices an account is signed in on, as the operator lists them.

export const DEVICE_PAGE_FULL = 50;
export const UNKNOWN_DEVICE = "未知设备";
export const THIS_DEVICE = "本机";

export type PlatformPicture = "macos" | "windows" | "ios" | "android" | "linux" | "tv";

export interface Device {
  id: number;
  name: string;
  platform: string;
  online: boolean | null;
  loginAt: number | null;
  country: string;
  // The operator's mark of the device this client signed in as.
  current: boolean;
}

const PLATFORMS: Record<string, { picture: PlatformPicture; label: string }> = {
  macos: { picture: "macos", label: "macOS" },
  darwin: { picture: "macos", label: "macOS" },
  windows: { picture: "windows", label: "Windows" },
  ios: { picture: "ios", label: "iOS" },
  android: { picture: "android", label: "Android" },
  linux: { picture: "linux", label: "Linux" },
  tv: { picture: "tv", label: "TV" },
  tvos: { picture: "tv", label: "tvOS" },
  "android-tv": { picture: "tv", label: "Android TV" },
};

export function platformOf(platform: string): { picture: PlatformPicture; label: string } | null {
  return PLATFORMS[platform.trim().toLowerCase()] ?? null;
}

function timeOf(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : null;
}

export function acceptDevices(answer: unknown): Device[] {
  if (!Array.isArray(answer)) throw new Error("设备数据格式错误");
  return answer.flatMap((entry) => {
    if (entry === null || typeof entry !== "object") return [];
    const row = entry as Record<string, unknown>;
    if (typeof row.id !== "number" || !Number.isSafeInteger(row.id)) return [];
    return [
      {
        id: row.id,
        name: typeof row.name === "string" ? row.name.trim() : "",
        platform: typeof row.platform === "string" ? row.platform : "",
        online: typeof row.online === "boolean" ? row.online : null,
        loginAt: timeOf(row.login_at) ?? timeOf(row.online_since),
        country: typeof row.country === "string" ? row.country : "",
        current: row.current === true,
      },
    ];
  });
}

const MILLISECONDS_FROM = 1e12;

// A medium date and a short time in the user's locale; "—" when the time is missing or invalid.
export function signInTime(seconds: number | null, locale: string): string {
  if (seconds === null) return "—";
  const date = new Date(seconds >= MILLISECONDS_FROM ? seconds : seconds * 1000);
  if (Number.isNaN(date.getTime())) return "—";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(date);
}
