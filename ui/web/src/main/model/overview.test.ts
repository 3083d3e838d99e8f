import { describe, expect, it } from "vitest";
import {
  afterFailure,
  afterSuccess,
  avatarColour,
  AVATAR_COLOURS,
  centredSquare,
  displayName,
  expiryText,
  FRESH_SCHEDULE,
  gigabytes,
  initialsOf,
  planBadge,
  refreshDue,
  refreshIntervalMs,
  showableAvatar,
  trafficOf,
  type RefreshSchedule,
} from "./overview";

const GIB = 1_073_741_824;
const MINUTE = 60_000;

describe("automatic refresh schedule", () => {
  it.each([
    [undefined, 60],
    ["30", 60],
    [0, 60],
    [-5, 60],
    [1, 5],
    [45, 45],
    [100000, 1440],
  ])("reads refresh_minutes %j as every %i minutes", (value, minutes) => {
    expect(refreshIntervalMs({ refresh_minutes: value })).toBe(minutes * MINUTE);
  });

  it("waits 60 s, 2 min and 4 min after three failures, and a success resets the wait", () => {
    const interval = 60 * MINUTE;
    let schedule: RefreshSchedule = FRESH_SCHEDULE;
    let now = 10 * interval;
    expect(refreshDue(schedule, now, interval)).toBe(true);
    const waits: number[] = [];
    for (let i = 0; i < 3; i += 1) {
      schedule = afterFailure(schedule, now);
      waits.push(schedule.retryAfter - now);
      expect(refreshDue(schedule, schedule.retryAfter - 1, interval)).toBe(false);
      now = schedule.retryAfter;
      expect(refreshDue(schedule, now, interval)).toBe(true);
    }
    expect(waits).toEqual([MINUTE, 2 * MINUTE, 4 * MINUTE]);
    schedule = afterSuccess(now);
    expect(schedule).toEqual({ lastSuccess: now, retryAfter: 0, failures: 0 });
    expect(refreshDue(schedule, now + interval - 1, interval)).toBe(false);
    expect(refreshDue(schedule, now + interval, interval)).toBe(true);
    expect(afterFailure(schedule, now).retryAfter - now).toBe(MINUTE);
  });

  it("caps the wait at 15 minutes", () => {
    let schedule: RefreshSchedule = FRESH_SCHEDULE;
    const waits: number[] = [];
    for (let i = 0; i < 7; i += 1) {
      schedule = afterFailure(schedule, 0);
      waits.push(schedule.retryAfter / MINUTE);
    }
    expect(waits).toEqual([1, 2, 4, 8, 15, 15, 15]);
  });
});

describe("plan card", () => {
  const now = Date.UTC(2026, 5, 1);
  it("works out remaining and used traffic, clamped", () => {
    expect(trafficOf({ transfer_enable: 100 * GIB, u: 10 * GIB, d: 15 * GIB })).toEqual({ total: 100 * GIB, used: 25 * GIB, remaining: 75 * GIB, percent: 75 });
    expect(trafficOf({ transfer_enable: 10 * GIB, u: 8 * GIB, d: 8 * GIB })).toMatchObject({ remaining: 0, percent: 0 });
    expect(trafficOf({ u: 1, d: 1 })).toMatchObject({ total: 0, percent: 0 });
    expect(gigabytes(75 * GIB, "en-US")).toBe("75.00 GB");
    expect(gigabytes(1234.5 * GIB, "ru-RU")).toBe(`${(1234.5).toLocaleString("ru-RU", { minimumFractionDigits: 2 })} GB`);
  });

  it.each([
    [{ plan: { id: 1, name: "标准版" }, expired_at: now / 1000 + 3600 }, "使用中"],
    [{ plan: { id: 1, name: "标准版" }, expired_at: now / 1000 - 3600 }, "已到期"],
    [{ plan: { id: 1, name: "标准版" }, expired_at: now - 3600_000 }, "已到期"],
    [{ plan: { id: 1, name: "标准版" }, expired_at: null }, "使用中"],
    [{ plan: { id: 1 } }, "未订阅"],
    [null, "未订阅"],
  ])("badge of %j is %s", (sub, badge) => {
    expect(planBadge(sub, now)).toBe(badge);
  });

  it.each([
    [{ plan: { id: 1, name: "标准版" }, expired_at: null }, "长期有效"],
    [{ plan: { id: 1, name: "标准版" } }, "未提供"],
    [{ plan: null, expired_at: 1 }, "未订阅"],
    [{ plan: { id: 1, name: "标准版" }, expired_at: Date.UTC(2026, 0, 31, 12) / 1000 }, "1/31/2026"],
  ])("expiry of %j reads %s", (sub, text) => {
    expect(expiryText(sub, "en-US")).toBe(text);
  });
});

describe("profile card", () => {
  it.each([
    [{ nickname: "小岚", avatar: "" }, { nickname: "n", name: "m", email: "a@b.c" }, "小岚"],
    [{ nickname: "", avatar: "" }, { nickname: "n", name: "m", email: "a@b.c" }, "n"],
    [{ nickname: "", avatar: "" }, { name: "m", email: "a@b.c" }, "m"],
    [{ nickname: "", avatar: "" }, { email: "demo@lanfan.example" }, "demo"],
  ])("names %j of %j as %s", (profile, me, name) => {
    expect(displayName(profile, me)).toBe(name);
  });

  it("picks initials and a colour from the e-mail", () => {
    expect(initialsOf("demo@lanfan.example")).toBe("DE");
    let hash = 0;
    for (const char of "demo@lanfan.example") hash = (hash * 31 + char.charCodeAt(0)) % 2 ** 32;
    expect(avatarColour("  Demo@Lanfan.Example ")).toBe(AVATAR_COLOURS[hash % 8]);
    const colours = new Set(["a@x.io", "b@x.io", "c@x.io", "d@x.io", "e@x.io", "f@x.io", "g@x.io", "h@x.io"].map(avatarColour));
    expect(colours.size).toBeGreaterThan(1);
  });

  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/jpeg;base64,/9j/4AAQ", true],
    ["data:image/webp;base64,UklGR", true],
    ["https://cdn.example/a.png", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["http://cdn.example/a.png", false],
    ["javascript:alert(1)", false],
    ["", false],
  ])("shows %s as a picture: %s", (avatar, shown) => {
    expect(showableAvatar(avatar)).toBe(shown);
  });

  it("keeps the centred square of a picture", () => {
    expect(centredSquare(4000, 3000)).toEqual({ x: 500, y: 0, side: 3000 });
    expect(centredSquare(300, 500)).toEqual({ x: 0, y: 100, side: 300 });
  });
});
