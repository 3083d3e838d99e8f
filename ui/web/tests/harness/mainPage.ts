// The built page in chromium against the real program and the operator stand-in, as the main
// window shows it once the toolbar is up; the page trusts the stand-in's certificate, so the
// operator's own addresses (the support socket, payment pages) load as they would in the program.
import { join } from "node:path";
import { startBackend, type Backend } from "./backend";
import { openPage, type OpenedPage, type PageOptions } from "./chromium";

export interface MainPage {
  backend: Backend;
  opened: OpenedPage;
}

// What a page needs to reach a backend: its bridge, trust in its operator stand-in's certificate
// (signed in, the page holds the operator's support socket) and the stand-in's pictures.
export function pageOptionsFor(backend: Pick<Backend, "bridge" | "operator">): PageOptions {
  return { bridgePort: backend.bridge.port, trustedCertificate: join(backend.operator.dir, "server.crt"), operator: backend.operator };
}

export async function openMainPage(): Promise<MainPage> {
  const backend = await startBackend();
  let opened: OpenedPage | undefined;
  try {
    opened = await openPage(pageOptionsFor(backend));
    await opened.page.goto(`${opened.origin}/`);
    await opened.page.getByTestId("toolbar").waitFor({ timeout: 60_000 });
    return { backend, opened };
  } catch (error) {
    await opened?.close();
    await backend.stop();
    throw error;
  }
}

export async function closeMainPage(page: Partial<MainPage>): Promise<void> {
  await page.opened?.close();
  await page.backend?.stop();
}
