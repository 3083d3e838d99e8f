// Makes the country table and the flag pictures the line picker shows: public/flags/flags.json
// and public/flags/<CODE>.webp. The pictures are the MIT-licensed drawings of the flag-icons
// package rendered to small WebP files (rsvg-convert and cwebp from Debian); the names come
// from the ICU data of Node's Intl.DisplayNames. The output is committed, so a build needs none
// of this; run it again (`node scripts/flags.mjs`) after changing the table's rules.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const drawings = join(web, "node_modules", "flag-icons", "flags", "4x3");
const out = join(web, "public", "flags");

const LANGUAGES = {
  "zh-CN": "zh-CN", "zh-TW": "zh-TW", "en-US": "en-US", "ja-JP": "ja-JP", "ko-KR": "ko-KR",
  "ru-RU": "ru-RU", "vi-VN": "vi-VN", "fil-PH": "fil-PH", "ms-MY": "ms-MY", "fa-IR": "fa-IR",
  zh: "zh-CN", zhTW: "zh-TW", en: "en-US", ja: "ja-JP", ko: "ko-KR", ru: "ru-RU", vi: "vi-VN", fil: "fil-PH", ms: "ms-MY", fa: "fa-IR",
};

// Other names line names use: the short forms, English spellings and the cities where lines
// commonly stand.
const EXTRA = {
  HK: ["香港", "Hong Kong", "HongKong"],
  MO: ["澳门", "Macao", "Macau"],
  TW: ["台湾", "臺灣", "Taiwan"],
  CN: ["中国", "China", "上海", "北京", "广州", "深圳"],
  US: ["美国", "USA", "United States", "洛杉矶", "硅谷", "圣何塞", "西雅图", "纽约", "芝加哥", "达拉斯", "Los Angeles", "San Jose", "Seattle", "New York"],
  JP: ["日本", "Japan", "东京", "大阪", "Tokyo", "Osaka"],
  KR: ["韩国", "Korea", "首尔", "Seoul"],
  SG: ["新加坡", "狮城", "Singapore"],
  GB: ["英国", "UK", "United Kingdom", "伦敦", "London"],
  DE: ["德国", "Germany", "法兰克福", "Frankfurt"],
  FR: ["法国", "France", "巴黎", "Paris"],
  NL: ["荷兰", "Netherlands", "阿姆斯特丹", "Amsterdam"],
  RU: ["俄罗斯", "Russia", "莫斯科", "Moscow"],
  CA: ["加拿大", "Canada", "多伦多", "温哥华", "Toronto", "Vancouver"],
  AU: ["澳大利亚", "澳洲", "Australia", "悉尼", "Sydney"],
  IN: ["印度", "India", "孟买", "Mumbai"],
  TR: ["土耳其", "Turkey", "Türkiye", "伊斯坦布尔", "Istanbul"],
  AE: ["阿联酋", "UAE", "迪拜", "Dubai"],
};
// Regions whose full names are long descriptions; their short names are what people call them.
const SHORT = new Set(["HK", "MO", "PS"]);
// Special regions first: their names contain the name of the country.
const FIRST = ["HK", "MO", "TW"];

const codes = readdirSync(drawings)
  .map((file) => file.replace(/\.svg$/, ""))
  .filter((code) => /^[a-z]{2}$/.test(code))
  .map((code) => code.toUpperCase())
  .filter((code) => new Intl.DisplayNames(["en-US"], { type: "region", fallback: "none" }).of(code) !== undefined)
  .sort((a, b) => (FIRST.includes(b) ? 1 : 0) - (FIRST.includes(a) ? 1 : 0) || a.localeCompare(b));

const table = codes.map((code) => {
  const names = {};
  for (const [tag, locale] of Object.entries(LANGUAGES)) {
    const style = SHORT.has(code) ? "short" : "long";
    names[tag] = new Intl.DisplayNames([locale], { type: "region", style, fallback: "none" }).of(code) ?? "";
  }
  const short = new Intl.DisplayNames(["zh-CN"], { type: "region", style: "short" }).of(code);
  const aliases = [...new Set([...(EXTRA[code] ?? []), short].filter((name) => name && name !== names["zh-CN"]))];
  return { name: names["zh-CN"], value: `${code}.webp`, remark: JSON.stringify({ name: aliases }), names };
});

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "flags-"));
try {
  for (const code of codes) {
    const png = join(work, `${code}.png`);
    execFileSync("rsvg-convert", ["-w", "64", "-h", "48", "-o", png, join(drawings, `${code.toLowerCase()}.svg`)]);
    execFileSync("cwebp", ["-quiet", "-q", "82", png, "-o", join(out, `${code}.webp`)]);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
writeFileSync(join(out, "flags.json"), `${JSON.stringify(table, null, 1)}\n`);
console.log(`${table.length} countries`);
