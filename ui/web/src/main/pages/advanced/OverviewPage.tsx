import { ChevronRight } from "lucide-react";
import { Card } from "../../../components/ui/card";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import {
  DNS_MODE_LABELS,
  DNS_PAGE,
  IPV6_LABELS,
  IPV6_PAGE,
  LAN_PAGE,
  MEMORY_PAGE,
  MTU_PAGE,
  ROUTE_MODE_LABELS,
  RULES_PAGE,
  stackLabel,
  STACK_PAGE,
  TUNNELS_PAGE,
  type AdvancedSettings,
} from "../../model/advanced";
import { PageColumn } from "./parts";
import { Button } from "../../../components/ui/button";

interface OverviewRow {
  page: string;
  value: string;
}

// The overview: one row per page with its current value; a row opens its page.
export function OverviewPage({ settings, policyDoh, onOpen }: { settings: AdvancedSettings; policyDoh: boolean; onOpen: (page: string) => void }) {
  const { t, preferences } = usePreferences();
  // "关闭" is also the window's close button in the one translation table; here it is a state.
  const off = preferences.language === "zh-CN" ? "关闭" : t("停用");
  const groups: { title: string; rows: OverviewRow[] }[] = [
    {
      title: "网络",
      rows: [
        { page: STACK_PAGE, value: stackLabel(settings.stack, t) },
        { page: MTU_PAGE, value: String(settings.mtu) },
        { page: IPV6_PAGE, value: t(IPV6_LABELS[settings.ipv6]) },
      ],
    },
    {
      title: "路由",
      rows: [
        { page: DNS_PAGE, value: t(policyDoh ? "服务端 DoH" : DNS_MODE_LABELS[settings.dnsMode]) },
        { page: RULES_PAGE, value: t(ROUTE_MODE_LABELS[settings.routeMode]) },
      ],
    },
    {
      title: "共享",
      rows: [
        { page: LAN_PAGE, value: settings.allowLan ? t("已开启") : off },
        { page: TUNNELS_PAGE, value: t(`${settings.tunnels.length} 条`) },
      ],
    },
    { title: "系统", rows: [{ page: MEMORY_PAGE, value: t("实时") }] },
  ];
  return (
    <PageColumn>
      {groups.map((group) => (
        <Card key={group.title} title={t(group.title)}>
          <div className="mt-2 divide-y divide-border">
            {group.rows.map((row) => (
              <Button variant="plain"
                key={row.page}
                data-page={row.page}
                onClick={() => onOpen(row.page)}
                className="flex w-full items-center justify-between gap-4 px-5 py-3 text-left text-sm hover:bg-muted"
              >
                <span className="text-foreground">{t(row.page)}</span>
                <span className="flex min-w-0 items-center gap-2 text-muted-foreground">
                  <span className="truncate" data-testid="overview-value">
                    {row.value}
                  </span>
                  <ChevronRight size={16} aria-hidden="true" className="shrink-0" />
                </span>
              </Button>
            ))}
          </div>
        </Card>
      ))}
    </PageColumn>
  );
}
