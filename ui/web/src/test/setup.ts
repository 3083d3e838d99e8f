import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { resetUpdates } from "../main/stores/updates";

// `waitFor` and `findBy…` wait for a state of the page and end as soon as it is reached. A busy
// machine only makes the state come later, so nothing but the test's own limit bounds the wait.
beforeEach(({ task }) => {
  configure({ asyncUtilTimeout: task.timeout });
});

afterEach(() => {
  cleanup();
  // The page's update state lives as long as the page; each test is a page of its own.
  resetUpdates();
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
