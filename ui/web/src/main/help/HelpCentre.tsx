import { CircleHelp, Search } from "lucide-react";
import { useCallback, useMemo, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Sheet, SheetContent, SheetDescription, SheetTitle } from "../../components/ui/sheet";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { RichText } from "../richtext/RichText";
import { BrandLogo } from "../shell/BrandLogo";
import { plainText } from "../richtext/document";
import { HELP } from "../stores/navigation";
import { usePageRefresh } from "../stores/pageRefresh";
import { articleMatches, refreshHelpArticles, useHelpArticles, type HelpArticle } from "../stores/helpCentre";

export interface Brand {
  name: string;
  logo?: string;
}

const plainBody = (body: string) => String(plainText(body));

function groupByCategory(articles: readonly HelpArticle[]): { category: string; articles: HelpArticle[] }[] {
  const groups = new Map<string, HelpArticle[]>();
  for (const article of articles) {
    const group = groups.get(article.category);
    if (group) group.push(article);
    else groups.set(article.category, [article]);
  }
  return Array.from(groups, ([category, items]) => ({ category, articles: items }));
}

function BrandMark({ brand }: { brand: Brand }) {
  return (
    <BrandLogo
      logo={brand.logo}
      className="size-12 rounded-xl object-contain"
      fallback={
        <span className="flex size-12 items-center justify-center rounded-xl bg-accent/10 text-accent">
          <CircleHelp size={26} aria-hidden="true" />
        </span>
      }
    />
  );
}

// The operator's help articles by category, searchable, each opened in a side sheet.
export function HelpCentre({ brand }: { brand: Brand }) {
  const { t } = usePreferences();
  const articles = useHelpArticles();
  const [search, setSearch] = useState("");
  const [openId, setOpenId] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [failure, setFailure] = useState<{ text: string; id: number } | null>(null);
  const attempts = useRef(0);

  const refresh = useCallback(async () => {
    setRefreshing(true);
    setFailure(null);
    try {
      await refreshHelpArticles();
    } catch (error) {
      attempts.current += 1;
      setFailure({ text: failureText(error), id: attempts.current });
    } finally {
      setRefreshing(false);
    }
  }, []);
  // The failure is shown here with its own retry, so the root page's refresh does not report it
  // a second time.
  usePageRefresh([HELP], refresh);

  const groups = useMemo(
    () => groupByCategory(articles.filter((article) => articleMatches(article, search, plainBody))),
    [articles, search],
  );
  const open = articles.find((article) => article.id === openId) ?? null;

  return (
    <div className="help-centre mx-auto flex max-w-4xl flex-col gap-5" data-testid="help-centre">
      {failure && (
        <Toast kind="error" duration={null} key={failure.id}>
          <span className="flex flex-wrap items-center gap-2">
            {t(failure.text)}
            <Button className="h-7 px-2 text-xs" onClick={() => void refresh()}>
              {t("重新加载")}
            </Button>
          </span>
        </Toast>
      )}
      <header className="flex flex-col items-center gap-3 pt-4 text-center">
        <BrandMark brand={brand} />
        <h2 className="text-lg font-semibold">{t("您好，请问如何帮助您？")}</h2>
        <label className="relative w-full max-w-lg">
          <Search size={15} aria-hidden="true" className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-muted-foreground" />
          <Input
            type="search"
            className="pl-9"
            value={search}
            placeholder={t("搜索问题或关键词")}
            aria-label={t("搜索帮助")}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
      </header>
      {refreshing ? (
        <div className="h-40 animate-pulse rounded-xl border border-border bg-muted/60" data-testid="help-loading" aria-busy="true" />
      ) : groups.length === 0 ? (
        <p className="py-12 text-center text-sm text-muted-foreground" data-testid="help-empty">
          {t(search.trim() !== "" ? "没有找到相关问题" : "暂无帮助文章，请稍后再来。")}
        </p>
      ) : (
        <div className="grid gap-4 sm:grid-cols-2">
          {groups.map((group) => (
            <section key={group.category} className="rounded-xl border border-border bg-surface p-4" data-testid="help-group">
              <h3 className="mb-2 text-sm font-semibold">{t(group.category)}</h3>
              <ul className="flex flex-col">
                {group.articles.map((article) => (
                  <li key={article.id}>
                    <Button variant="plain"
                      className="w-full rounded-md px-2 py-2 text-left text-sm text-foreground hover:bg-muted"
                      data-article={article.id}
                      onClick={() => setOpenId(article.id)}
                    >
                      {t(article.title)}
                    </Button>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
      )}
      <Sheet open={open !== null} onOpenChange={(next) => !next && setOpenId(null)}>
        {open && (
          <SheetContent closeLabel={t("关闭")} data-testid="help-article">
            <div className="flex flex-col gap-2 border-b border-border px-6 pb-4 pt-6 pr-12">
              <SheetTitle className="text-base font-semibold">{t(open.title)}</SheetTitle>
              <SheetDescription asChild>
                <span className="w-fit rounded-full border border-border bg-muted px-2.5 py-0.5 text-xs text-muted-foreground">
                  {t(open.category)}
                </span>
              </SheetDescription>
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
              <RichText value={open.body} className="knowledge-markdown" />
            </div>
          </SheetContent>
        )}
      </Sheet>
    </div>
  );
}
