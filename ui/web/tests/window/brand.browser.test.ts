// The operator's logo in the real window under the program's own content security policy: a
// logo the policy lets in is decoded and drawn on the sign-in screen and in the sidebar; one the
// policy refuses gives way to the built-in mark.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin } from "../harness/backend";
import { SESSION_HOOK_LIMIT_MS, signInThroughScreen, startProgramWindow, type ProgramWindow } from "../harness/window";

const LOGO = `data:image/webp;base64,${readFileSync(join(__dirname, "../../public/flags/HK.webp")).toString("base64")}`;
const REFUSED_LOGO = "https://logo.elsewhere.example/logo.png";

// The width the picture decoded to in `place`, 0 while it is not decoded, null with no picture.
const logoWidth = (session: WebDriver, place: string) =>
  session.executeScript<number | null>(
    `const image = document.querySelector(arguments[0] + " img[data-testid=brand-logo]"); return image ? (image.complete ? image.naturalWidth : 0) : null;`,
    place,
  );
// The built-in mark: the lightning icon in place of the picture.
const builtInMark = (session: WebDriver, place: string) =>
  session.executeScript<boolean>(`return document.querySelector(arguments[0] + " span.bg-accent > svg") !== null`, place);

describe("the operator's logo in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  // The page reads the operator's configuration again when the window gains focus.
  const setLogo = async (logo: string) => {
    await operatorAdmin(program.operator, "POST", "/config", { settings: { logo } });
    await session.executeScript(`window.dispatchEvent(new Event("focus"))`);
  };

  beforeAll(async () => {
    program = await startProgramWindow({ signIn: false });
    ({ session } = program);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("draws the operator's logo on the sign-in screen and in the sidebar", { timeout: 120_000 }, async () => {
    await session.wait(until.elementLocated(By.css(".app-auth [data-testid=brand]")), 30_000);
    await setLogo(LOGO);
    await session.wait(async () => ((await logoWidth(session, "[data-testid=brand]")) ?? 0) > 0, 30_000);

    await signInThroughScreen(session);
    await session.wait(async () => ((await logoWidth(session, "[data-testid=sidebar]")) ?? 0) > 0, 30_000);
    expect(await builtInMark(session, "[data-testid=sidebar]")).toBe(false);
  });

  it("shows the built-in mark when the policy refuses the logo's host", { timeout: 120_000 }, async () => {
    await session.executeScript(`
      window.__refusedImages = [];
      document.addEventListener("securitypolicyviolation", (event) => window.__refusedImages.push(event.violatedDirective + " " + event.blockedURI));
      return true;`);
    await setLogo(REFUSED_LOGO);
    await session.wait(async () => (await logoWidth(session, "[data-testid=sidebar]")) === null, 30_000);
    expect(await builtInMark(session, "[data-testid=sidebar]")).toBe(true);
    // It was the program's policy that refused it.
    const refused = await session.executeScript<string[]>("return window.__refusedImages");
    expect(refused.some((line) => line.startsWith("img-src") && line.includes("logo.elsewhere.example"))).toBe(true);
  });
});
