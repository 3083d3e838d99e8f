import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Button } from "./button";

describe("Button", () => {
  it("is a plain button whose look is the caller's classes alone under the plain variant", () => {
    render(
      <>
        <Button variant="plain" className="rounded-full p-1" aria-label="tile" />
        <Button variant="plain" aria-label="bare" />
        <Button variant="ghost" className="p-1" aria-label="ghost" />
        <Button variant="plain" type="submit" aria-label="submit" />
      </>,
    );
    const tile = screen.getByRole("button", { name: "tile" });
    expect(tile.getAttribute("class")).toBe("rounded-full p-1");
    expect(tile.getAttribute("type")).toBe("button");
    expect(screen.getByRole("button", { name: "bare" }).getAttribute("class")).toBeNull();
    expect(screen.getByRole("button", { name: "ghost" }).className).toMatch(/^inline-flex .*hover:bg-muted h-9 px-4 p-1$/);
    expect(screen.getByRole("button", { name: "submit" }).getAttribute("type")).toBe("submit");
  });
});
