// How the running program's benchmarks hand over a figure: the same tab-separated rows the C++
// benchmarks print (bench/report.h), which scripts/bench gathers into one table. Each goes to the
// console and to the file named by CORVANE_BENCH_REPORT.
import { appendFileSync } from "node:fs";

export interface Goal {
  op: "≤" | "≥";
  limit: number;
  // What the goal holds: the ratio to the baseline, or the figure itself in `unit`.
  of: "ratio" | "figure";
  unit?: string;
}

export interface Row {
  what: string;
  figure: string;
  baseline?: string; // none for a figure with an absolute goal
  ratio?: number;
  goal?: Goal;
  value?: number; // the figure as a number, when the goal holds it
  detail: string;
}

// Writes the row; answers whether it met its goal (true when it has none).
export function reportRow(row: Row): boolean {
  let met = true;
  let goal = "—";
  let verdict = "—";
  if (row.goal) {
    const held = row.goal.of === "ratio" ? row.ratio : row.value;
    if (held === undefined || !Number.isFinite(held)) throw new Error(`${row.what}: no ${row.goal.of} to hold to its goal`);
    met = row.goal.op === "≤" ? held <= row.goal.limit : held >= row.goal.limit;
    goal = `${row.goal.op} ${row.goal.limit.toFixed(2)}${row.goal.unit ? ` ${row.goal.unit}` : ""}`;
    verdict = met ? "met" : "missed";
  }
  // Three significant digits, so a ratio far below one still shows how far.
  const ratio = row.ratio === undefined || !Number.isFinite(row.ratio) ? "—" : String(Number(row.ratio.toPrecision(3)));
  const fields = [row.what, row.figure, row.baseline ?? "—", ratio, goal, verdict, row.detail];
  const line = ["row", ...fields.map((field) => field.replace(/[\t\n]/g, " "))].join("\t");
  console.log(line);
  if (process.env.CORVANE_BENCH_REPORT) appendFileSync(process.env.CORVANE_BENCH_REPORT, `${line}\n`);
  return met;
}

export const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
};
