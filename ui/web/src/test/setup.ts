import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// `waitFor` and `findBy…` wait for a state of the page, which takes more than their default second
// when the machine is busy with other test processes; they end as soon as the state is reached.
configure({ asyncUtilTimeout: 5_000 });

afterEach(() => {
  cleanup();
  try {
    localStorage.clear();
    sessionStorage.clear();
  } catch {
    // Some tests replace storage with one that throws.
  }
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("lang");
  document.documentElement.className = "";
});
