import { describe, expect, it } from "vitest";
import { acceptDevices, platformOf, signInTime } from "./devices";

describe("devices", () => {
  it.each([
    [" Darwin ", "macos", "macOS"],
    ["MacOS", "macos", "macOS"],
    ["windows", "windows", "Windows"],
    ["android-tv", "tv", "Android TV"],
    ["tvos", "tv", "tvOS"],
  ])("%j shows the %s picture labelled %s", (platform, picture, label) => {
    expect(platformOf(platform)).toEqual({ picture, label });
  });

  it("shows no picture for a platform it does not know", () => {
    expect(platformOf("plan9")).toBeNull();
  });

  it("keeps an absent online state apart from offline and takes the online time when no sign-in time came", () => {
    const [first, second] = acceptDevices([
      { id: 1, name: " 客厅电视 ", platform: "tv", online_since: 1_700_000_000 },
      { id: 2, name: "Pixel", platform: "android", online: false, login_at: 1_600_000_000, online_since: 1_700_000_000 },
      { id: "3", name: "bad id" },
    ]);
    expect(first).toMatchObject({ name: "客厅电视", online: null, loginAt: 1_700_000_000 });
    expect(second).toMatchObject({ online: false, loginAt: 1_600_000_000 });
    expect(() => acceptDevices({ devices: [] })).toThrow();
  });

  it("writes a missing or impossible sign-in time as a dash", () => {
    expect(signInTime(null, "en-US")).toBe("—");
    expect(signInTime(1e20, "en-US")).toBe("—");
    expect(signInTime(1_700_000_000, "en-US")).toMatch(/2023/);
  });
});
