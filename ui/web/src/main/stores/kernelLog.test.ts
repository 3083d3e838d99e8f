import { describe, expect, it } from "vitest";
import { engineName } from "./kernelLog";

describe("engineName", () => {
  it("keeps the names the backend takes and reads any other as the default kernel", () => {
    const cases: [string | null | undefined, string][] = [
      ["pelk", "pelk"],
      ["mihomo", "mihomo"],
      ["sing-box", "sing-box"],
      ["", "pelk"],
      [null, "pelk"],
      [undefined, "pelk"],
      ["clash", "pelk"],
      ["Pelk", "pelk"],
    ];
    for (const [stored, sent] of cases) expect(engineName(stored)).toBe(sent);
  });
});
