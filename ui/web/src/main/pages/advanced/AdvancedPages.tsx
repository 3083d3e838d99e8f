import { usePreferences } from "../../../preferences/PreferencesProvider";
import {
  DNS_PAGE,
  IPV6_PAGE,
  LAN_PAGE,
  MEMORY_PAGE,
  MTU_PAGE,
  STACK_PAGE,
  TUNNELS_PAGE,
  isRulesPage,
} from "../../model/advanced";
import { useAdvancedPolicy, useAdvancedSettings } from "../../stores/advancedStore";
import { DnsPage } from "./DnsPage";
import { MemoryPage } from "./MemoryPage";
import { Ipv6Page, MtuPage, StackPage } from "./NetworkPages";
import { OverviewPage } from "./OverviewPage";
import { Hint, Notices } from "./parts";
import { RulesPage } from "./RulesPage";
import { LanPage, TunnelsPage } from "./SharingPages";

export interface AdvancedPagesProps {
  page: string;
  onOpen: (page: string) => void;
  // The selected line, or null when none is.
  nodeId: string | null;
  // Reconnects the current line so new DNS settings take effect; resolves true when it did.
  onApplyDns: () => Promise<boolean>;
}

// Every advanced page around one edited copy of the advanced settings. The root page renders
// it with a key per page, so each page starts from what the backend holds.
export function AdvancedPages({ page, onOpen, nodeId, onApplyDns }: AdvancedPagesProps) {
  const { t } = usePreferences();
  const policy = useAdvancedPolicy();
  const store = useAdvancedSettings({ page, policy, onApplyDns });

  let body;
  if (page === MEMORY_PAGE) body = <MemoryPage />;
  else if (!store.edited) body = store.loadError ? null : <Hint className="py-8 text-center">{t("读取配置…")}</Hint>;
  else if (page === STACK_PAGE) body = <StackPage store={store} nodeId={nodeId} />;
  else if (page === MTU_PAGE) body = <MtuPage store={store} />;
  else if (page === IPV6_PAGE) body = <Ipv6Page store={store} />;
  else if (page === DNS_PAGE) body = <DnsPage store={store} policy={policy} />;
  else if (isRulesPage(page)) body = <RulesPage store={store} policy={policy} nodeId={nodeId} />;
  else if (page === LAN_PAGE) body = <LanPage store={store} />;
  else if (page === TUNNELS_PAGE) body = <TunnelsPage store={store} />;
  else body = <OverviewPage settings={store.edited} policyDoh={Boolean(policy.policy?.doh_url)} onOpen={onOpen} />;

  return (
    <div data-testid="advanced-page" data-advanced-page={page}>
      {body}
      <Notices error={store.loadError} />
      <Notices error={store.error} info={store.info} />
    </div>
  );
}
