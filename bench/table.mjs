// Prints the rows scripts/bench gathered (tab-separated: "row", figure, measured, baseline,
// ratio, goal, verdict, detail) as one aligned table, then each row's details by number.
//   node bench/table.mjs <rows file>
import { readFileSync } from "node:fs";

const rows = readFileSync(process.argv[2], "utf8")
  .split("\n")
  .filter((line) => line.startsWith("row\t"))
  .map((line) => line.split("\t").slice(1));
const table = [["no.", "figure", "measured", "baseline", "ratio", "goal", "verdict"], ...rows.map((r, i) => [String(i + 1), ...r.slice(0, 6)])];
const widths = table[0].map((_, column) => Math.max(...table.map((r) => [...(r[column] ?? "")].length)));
for (const r of table) {
  console.log(r.map((cell = "", column) => cell + " ".repeat(widths[column] - [...cell].length)).join("  ").trimEnd());
}
console.log();
rows.forEach((r, i) => console.log(`${i + 1}. ${r[6] ?? ""}`));
