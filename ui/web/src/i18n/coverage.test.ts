// Every Chinese text written in the front end's code must come out of the translation with
// no Chinese left, in English and in Russian. The scan reads the sources, so a screen that
// adds a text without a table row fails here before anyone sees it untranslated.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it, vi } from "vitest";
import { backendTexts, cppStringLiterals, sampleOf } from "./backendTexts";
import { TABLE } from "./table";
import { translate } from "./translate";

const SOURCE_ROOT = join(__dirname, "..");
const HAN = /\p{Script=Han}/u;

// Files whose Chinese is data rather than display text.
const EXEMPT = new Map<string, string>([
  ["i18n/table.ts", "the table itself"],
  ["i18n/format.ts", "units of the Chinese number format, shown only in Chinese"],
  ["i18n/backendTexts.ts", "names the backend's texts that are not shown"],
]);

function sourceFiles(dir: string): string[] {
  const files: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(entry.name) && !/\.test\.(ts|tsx)$/.test(entry.name) && !entry.name.endsWith(".d.ts"))
      files.push(path);
  }
  return files;
}

function isConsoleArgument(node: ts.Node): boolean {
  for (let parent = node.parent; parent; parent = parent.parent) {
    if (ts.isCallExpression(parent)) {
      const callee = parent.expression;
      return (
        ts.isPropertyAccessExpression(callee) && ts.isIdentifier(callee.expression) && callee.expression.text === "console"
      );
    }
    if (ts.isBlock(parent) || ts.isSourceFile(parent)) return false;
  }
  return false;
}

interface Found {
  file: string;
  text: string;
}

function chineseTexts(file: string): Found[] {
  const name = relative(SOURCE_ROOT, file);
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const found: Found[] = [];
  const visit = (node: ts.Node) => {
    let text: string | null = null;
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) text = node.text;
    else if (ts.isJsxText(node)) text = node.text.trim();
    else if (ts.isTemplateExpression(node)) {
      // A built text: each substitution stands for a value such as a count.
      text = node.head.text + node.templateSpans.map((span) => `0${span.literal.text}`).join("");
    }
    if (text !== null && HAN.test(text) && !isConsoleArgument(node)) {
      found.push({ file: name, text });
      if (ts.isTemplateExpression(node)) return;
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

const files = sourceFiles(SOURCE_ROOT).filter((file) => !EXEMPT.has(relative(SOURCE_ROOT, file)));
const texts = files.flatMap(chineseTexts);

describe("translation coverage", () => {
  it("finds the texts of the screens", () => {
    const shown = new Set(texts.map((found) => found.text));
    for (const text of ["界面加载出现异常", "操作提示", "关闭提示", "应用语言", "已刷新"]) {
      expect(shown.has(text), text).toBe(true);
    }
  });

  it.each(["en", "ru"] as const)("translates every Chinese text of the code into %s", (language) => {
    const missing = texts
      .filter(({ text }) => HAN.test(translate(text, language)))
      .map(({ file, text }) => `${file}: ${JSON.stringify(text)}`);
    expect(missing).toEqual([]);
  });
});

// The backend's texts reach the screens unchanged (error toasts, states, the connection log) and
// are translated there like the screens' own.
const REPO_ROOT = join(__dirname, "../../../..");
const backend = backendTexts(REPO_ROOT);

function untranslated(translator: typeof translate, language: "en" | "ru"): string[] {
  return backend
    .filter(({ text }) => HAN.test(translator(sampleOf(text), language)))
    .map(({ file, text }) => `${file}: ${JSON.stringify(text)}`);
}

describe("translation coverage of the backend's texts", () => {
  it("reads the texts out of the C++ sources", () => {
    const shown = new Set(backend.map((found) => found.text));
    for (const text of ["客户端正在退出，已取消启动", "系统代理已被其他程序更改，本客户端已停止接管", "无效路由模式", "请先启动线路内核"]) {
      expect(shown.has(text), text).toBe(true);
    }
    // Log lines, test sources and the tray's own labels stay out.
    expect(backend.filter(({ text }) => text.endsWith("\n"))).toEqual([]);
    expect(backend.filter(({ file }) => /_test\.cpp$|\/testing\/|^app\/tray\.h$/.test(file))).toEqual([]);
  });

  it("reads literals as the compiler does", () => {
    const source = [
      '// "注释" is a comment',
      'auto a = "甲" "乙"; char c = \'"\'; /* "块" */',
      'auto b = R"x(原始 "文本")x";',
      'fail(fmt::format("线路“{}”无效\\n", name));',
    ].join("\n");
    expect(cppStringLiterals(source)).toEqual(["甲乙", '原始 "文本"', "线路“{}”无效\n"]);
  });

  it.each(["en", "ru"] as const)("translates every text of the backend into %s", (language) => {
    expect(untranslated(translate, language)).toEqual([]);
  });

  it("fails when one backend text loses its English row", async () => {
    const text = "请先启动线路内核";
    vi.resetModules();
    vi.doMock("./table", async (importOriginal) => {
      const original = await importOriginal<typeof import("./table")>();
      return { ...original, TABLE: original.TABLE.map((row) => (row[0] === text ? ([row[0], "", row[2]] as const) : row)) };
    });
    try {
      const { translate: withoutRow } = await import("./translate");
      expect(untranslated(withoutRow, "en")).toEqual(
        backend.filter((found) => found.text === text).map(({ file }) => `${file}: ${JSON.stringify(text)}`),
      );
      expect(untranslated(withoutRow, "en").length).toBeGreaterThan(0);
      expect(untranslated(withoutRow, "ru")).toEqual([]);
    } finally {
      vi.doUnmock("./table");
      vi.resetModules();
    }
  });

  it.each([
    [
      "en",
      "切换未完成：内核已退出；恢复原连接失败：停止原内核失败",
      "The switch did not finish: The kernel exited; unable to restore the previous connection: Unable to stop the previous kernel",
    ],
    ["ru", "切换未完成：内核已退出；已恢复原连接", "Переключение не завершено: Ядро завершило работу; прежнее подключение восстановлено"],
    ["en", "线路“香港 01”校验失败，原订阅保持不变", "Server “香港 01” failed the check. The subscription was left unchanged."],
  ] as const)("translates a text the backend puts together (%s): %s", (language, text, shown) => {
    expect(translate(text, language)).toBe(shown);
  });

  it("has one row per source text", () => {
    const seen = new Set<string>();
    const repeated = TABLE.map(([source]) => source).filter((source) => seen.has(source) || !seen.add(source));
    expect(repeated).toEqual([]);
  });
});
