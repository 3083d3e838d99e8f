import { describe, expect, it } from "vitest";
import { acceptCommissionPage, acceptSummary, hasNextPage, invitationLink, LINK_FAILED, transferCents } from "./invite";

describe("invitation link", () => {
  it.each([
    ["extra trailing slashes collapse to one and the code is encoded", "https://example.com/portal///", "AB 12", "https://example.com/portal/#/register?code=AB%2012"],
    ["a bare origin gets the root path", "http://invite.example:8080", "X1", "http://invite.example:8080/#/register?code=X1"],
    ["the query and the old fragment go", "https://example.com/a?ref=1#/old", "C&D", "https://example.com/a/#/register?code=C%26D"],
  ])("%s", (_name, origin, code, link) => {
    expect(invitationLink(origin, code)).toBe(link);
  });

  it.each([
    ["another scheme", "javascript:alert(1)//"],
    ["a file address", "file:///etc/passwd"],
    ["credentials in the address", "https://user:secret@example.com/"],
    ["no address at all", "example.com"],
  ])("refuses %s", (_name, origin) => {
    expect(() => invitationLink(origin, "AB")).toThrow(LINK_FAILED);
  });
});

describe("commission amount", () => {
  it.each([
    ["whole yuan", "12", 5000, 1200],
    ["two decimals", "0.01", 5000, 1],
    ["the whole available amount", "50.00", 5000, 5000],
    ["a thousandth", "0.001", 5000, null],
    ["more than available", "50.01", 5000, null],
    ["zero", "0", 5000, null],
    ["a sign", "-1", 5000, null],
    ["an exponent", "1e2", 5000, null],
    ["too large to count exactly", "9".repeat(20), Number.MAX_SAFE_INTEGER, null],
  ])("%s", (_name, text, available, cents) => {
    expect(transferCents(text, available)).toBe(cents);
  });
});

describe("operator answers", () => {
  it("reads the figures by position and keeps only real codes", () => {
    expect(acceptSummary({ codes: [{ code: "A1" }, { code: 5 }, null, { code: "B2" }], stat: [3, 12000, 800, 10, 4500] })).toEqual({
      codes: ["A1", "B2"],
      invited: 3,
      total: 12000,
      pending: 800,
      rate: 10,
      available: 4500,
    });
    expect(acceptSummary({ codes: [], stat: ["x"] })).toMatchObject({ invited: 0, available: 0 });
    expect(() => acceptSummary(null)).toThrow();
  });

  it("reads a records page and refuses a page without records", () => {
    expect(acceptCommissionPage({ data: [{ id: 7, trade_no: "T7", created_at: 1_760_000_000, get_amount: 250 }, { id: 8 }], total: 21 })).toEqual({
      records: [
        { id: 7, tradeNo: "T7", createdAt: 1_760_000_000, amount: 250 },
        { id: 8, tradeNo: "", createdAt: null, amount: 0 },
      ],
      total: 21,
    });
    expect(() => acceptCommissionPage({ total: 3 })).toThrow();
  });

  it.each([
    [1, 20, false],
    [1, 21, true],
    [2, 40, false],
  ])("page %i of %i records has a next page: %s", (page, total, next) => {
    expect(hasNextPage(page, total)).toBe(next);
  });
});
