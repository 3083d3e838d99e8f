// The logs page's filters and pause live at the root, so they survive leaving the page.
import { useState } from "react";
import type { LevelFilter } from "../logs/entries";

export interface LogFilters {
  search: string;
  setSearch(search: string): void;
  level: LevelFilter;
  setLevel(level: LevelFilter): void;
  paused: boolean;
  setPaused(paused: boolean): void;
}

export function useLogFilters(): LogFilters {
  const [search, setSearch] = useState("");
  const [level, setLevel] = useState<LevelFilter>("all");
  const [paused, setPaused] = useState(false);
  return { search, setSearch, level, setLevel, paused, setPaused };
}
