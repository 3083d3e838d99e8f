// The update dialog and the home advertisements in chromium against the real backend and the
// operator stand-in: a release the operator publishes is offered at start and by the settings
// page's check; the carousel shows the operator's advertisements under the program's policy and
// keeps them when a later list has a broken picture.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";
import { routeAdvertisementPictures } from "../harness/operatorPictures";

// Waits end on the state; the limit only keeps a broken run from hanging.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 200 });

describe("updates and advertisements against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  const pictures: string[] = [];

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
    // The page's policy allows pictures only from the build's operator origin.
    await routeAdvertisementPictures(opened.page, backend.operator, (url) => pictures.push(url));
  });

  afterAll(() => closeMainPage({ backend, opened }));

  it("shows the operator's advertisements, and keeps them when a later list has a broken picture", async () => {
    const { page } = opened;
    // The page opened before the pictures were routed: ask again as a signed-in start does.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.account-ready")));
    const carousel = page.getByRole("region", { name: "广告轮播" });
    await poll(() => page.getByTestId("advertisement-slide").count()).toBe(2);
    await poll(() => carousel.getByRole("img").evaluateAll((images) => images.map((image) => (image as HTMLImageElement).alt))).toEqual([
      "年付立减 50 元",
      "邀请好友得佣金",
      "新用户专享",
      "使用教程",
    ]);
    // The first slide draws from the cache, as pictures the page decoded.
    await poll(() =>
      carousel
        .getByRole("img")
        .evaluateAll((images) => images.slice(0, 3).every((image) => (image as HTMLImageElement).src.startsWith("data:image/png;base64,") && (image as HTMLImageElement).naturalWidth === 320)),
    ).toBe(true);
    expect(await page.getByRole("group", { name: "选择广告页" }).getByRole("button").count()).toBe(2);

    // An internal tile opens its page.
    await carousel.getByRole("button", { name: "邀请好友得佣金，打开客户端页面" }).click();
    await poll(() => page.locator(".app").getAttribute("data-page")).toBe("邀请");
    await page.getByTestId("sidebar").getByRole("button", { name: "加速" }).click();

    const asked = pictures.length;
    await operatorAdmin(backend.operator, "POST", "/advertisements", {
      advertisements: [
        { id: "ad_fresh_picture_00000001", title: "新广告", mode: "none", target: "", picture: "png" },
        { id: "ad_broken_picture_0000001", title: "坏图", mode: "none", target: "", picture: "text" },
      ],
    });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.account-ready")));
    await poll(() => pictures.length).toBeGreaterThanOrEqual(asked + 2);
    await poll(() => page.getByRole("region", { name: "广告轮播" }).getByRole("img").first().getAttribute("alt")).toBe("年付立减 50 元");
    expect(await page.getByRole("img", { name: "坏图" }).count()).toBe(0);
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("corvane.advertisements.")).map((key) => localStorage.getItem(key)));
    expect(stored.join("")).not.toContain("坏图");
  });

  it("offers a release the operator publishes when the settings page checks", async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/release", { release: { version: "3.0.4", signature: "signed", force: false, notes: "修复已知问题，提升连接稳定性。" } });
    await page.getByTestId("toolbar").getByRole("button", { name: "设置" }).click();
    await page.locator("[data-action=check-update]").click();
    const dialog = page.getByRole("dialog", { name: "发现新版本 v3.0.4" });
    await dialog.waitFor({ timeout: 60_000 });
    expect(await dialog.getByTestId("update-versions").textContent()).toBe("当前版本 v3.0.3");
    expect(await dialog.textContent()).toContain("修复已知问题，提升连接稳定性。");
    // The offer is reported to the operator as a receipt.
    const receipts = async () =>
      (await operatorAdmin<{ path: string }[]>(backend.operator, "GET", "/requests")).filter((entry) => entry.path === "/api/client/updates/receipt").length;
    await poll(receipts).toBe(1);

    // Postponed, it stays away from the pushed check but stays announced in the sidebar, whose
    // "NEW" brings it back.
    await dialog.getByRole("button", { name: "稍后再说" }).click();
    await poll(() => dialog.count()).toBe(0);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.update-push")));
    await poll(() => page.getByTestId("sidebar").getByRole("button", { name: "发现新版本 3.0.4，点击更新" }).count()).toBe(2);
    await page.getByTestId("update-new").click();
    await dialog.waitFor({ timeout: 60_000 });
  });

  it("says the client is current once the operator withdraws the release", async () => {
    const { page } = opened;
    await page.getByRole("dialog").getByRole("button", { name: "稍后再说" }).click();
    await operatorAdmin(backend.operator, "POST", "/release", { release: null });
    await page.getByTestId("sidebar").getByRole("button", { name: "发现新版本 3.0.4，点击更新" }).first().click();
    await poll(() => page.getByTestId("update-status").textContent()).toBe("当前已是最新版本");
    await page.getByRole("dialog", { name: "检查更新" }).getByRole("button", { name: "关闭" }).first().click();
    await poll(() => page.getByTestId("update-status").count()).toBe(0);
    // The sidebar no longer announces a version.
    expect(await page.getByTestId("update-new").count()).toBe(0);
    expect(await page.getByTestId("sidebar").getByRole("button", { name: "检查更新" }).count()).toBe(1);
  });
});
