import { ArrowDown, ArrowUp, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../../components/ui/button";
import { Card } from "../../../components/ui/card";
import { Input } from "../../../components/ui/input";
import { Segmented } from "../../../components/ui/segmented";
import { Select } from "../../../components/ui/select";
import { Textarea } from "../../../components/ui/textarea";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import { Toast } from "../../../toast/Toast";
import {
  IMPORT_ERROR,
  IMPORT_PLACEHOLDER,
  MAX_ADDED_RULES,
  ROUTE_MODE_LABELS,
  RULE_ACTION_LABELS,
  RULE_ACTIONS,
  RULE_KIND_LABELS,
  RULE_KIND_NAMES,
  RULE_KINDS,
  matchingRules,
  moveRule,
  parseRuleImport,
  type RouteMode,
  type Rule,
  type RuleAction,
  type RuleKind,
} from "../../model/advanced";
import type { AdvancedSettingsStore, PolicyState } from "../../stores/advancedStore";
import { effectiveSource, useRuleSource, useRuleValidation, type RuleSource } from "../../stores/ruleSource";
import { Field, Hint, PageColumn, SaveButton } from "./parts";

const SWIPE_PX = 35;

export function RulesPage({ store, policy, nodeId }: { store: AdvancedSettingsStore; policy: PolicyState; nodeId: string | null }) {
  const { t } = usePreferences();
  const settings = store.edited!;
  const control = useRuleSource(nodeId, true);
  const validation = useRuleValidation();
  const source = effectiveSource(control.state, policy.policy);
  const { clear } = validation;
  useEffect(() => clear(), [source, clear]);

  const modeLocked = store.saving || !policy.known || !policy.policy || policy.policy.allow_mode_change === false;
  const allowChange = control.state?.allowChange === true;
  const sourceLocked = validation.validating || control.busy || !allowChange;
  const airportOff = sourceLocked || control.state?.airportAvailable === false;

  const swipeStart = useRef<number | null>(null);
  const choose = (next: RuleSource) => {
    if (next === source || sourceLocked || (next === "airport" && airportOff)) return;
    void control.select(next);
  };

  const captions: string[] = [];
  if (control.state && !allowChange) captions.push("规则来源由管理员设置");
  if (control.state && !control.state.airportAvailable && control.state.airportMessage) captions.push(control.state.airportMessage);

  return (
    <PageColumn>
      <Card>
        <div className="flex flex-wrap items-center justify-between gap-3 px-5 py-4">
          <span className="text-sm text-foreground">{t("连接模式")}</span>
          <Select<RouteMode>
            label={t("连接模式")}
            value={settings.routeMode}
            disabled={modeLocked}
            onChange={(routeMode) => store.update({ routeMode })}
            options={(["rule", "global", "direct"] as const).map((value) => ({ value, label: t(ROUTE_MODE_LABELS[value]) }))}
            className="w-40"
            testId="route-mode-select"
          />
        </div>
        <div className="flex flex-col gap-3 border-t border-border px-5 py-4">
          <div className="flex flex-wrap items-center justify-between gap-3">
            <span className="text-sm text-foreground">{t("规则来源")}</span>
            <div
              data-testid="rule-source"
              data-source={source}
              onPointerDown={(event) => (swipeStart.current = event.clientX)}
              onPointerUp={(event) => {
                const start = swipeStart.current;
                swipeStart.current = null;
                if (start === null) return;
                const moved = event.clientX - start;
                if (moved < -SWIPE_PX) choose("airport");
                else if (moved > SWIPE_PX) choose("client");
              }}
            >
              <Segmented<RuleSource>
                label={t("规则来源")}
                value={source}
                disabled={sourceLocked}
                onChange={choose}
                segments={[
                  { value: "client", label: t("客户端规则") },
                  { value: "airport", label: t("机场分流规则"), disabled: airportOff },
                ]}
              />
            </div>
          </div>
          <div className="flex flex-wrap items-start justify-between gap-3">
            <div className="min-w-0 flex-1" data-testid="rule-source-captions">
              {captions.map((caption) => (
                <Hint key={caption} className="px-0">
                  {t(caption)}
                </Hint>
              ))}
              {control.error && (
                <p className="text-xs leading-5 text-danger" data-testid="rule-source-error">
                  {t(control.error)}
                </p>
              )}
            </div>
            <Button size="sm" disabled={validation.validating} onClick={() => void validation.validate(source, nodeId, settings)} data-testid="rules-validate">
              {t(validation.validating ? "校验中…" : "校验规则")}
            </Button>
          </div>
        </div>
      </Card>

      {source !== "airport" && <CustomRules store={store} />}

      <SaveButton saving={store.saving} onSave={() => void store.save()} />
      {control.message && <Toast kind="success">{t(control.message)}</Toast>}
      {validation.result && (
        <Toast key={`v${validation.result.id}`} kind={validation.result.kind}>
          {t(validation.result.text)}
        </Toast>
      )}
    </PageColumn>
  );
}

function CustomRules({ store }: { store: AdvancedSettingsStore }) {
  const { t } = usePreferences();
  const rules = store.edited!.rules;
  const [search, setSearch] = useState("");
  const [kind, setKind] = useState<RuleKind>("suffix");
  const [value, setValue] = useState("");
  const [action, setAction] = useState<RuleAction>("proxy");
  const [importText, setImportText] = useState("");
  const [importError, setImportError] = useState("");
  const setRules = (next: Rule[]) => store.update({ rules: next });
  const shown = matchingRules(rules, search, t);

  const add = () => {
    const trimmed = value.trim();
    if (!trimmed || rules.length >= MAX_ADDED_RULES) return;
    setRules([...rules, { kind, value: trimmed, action }]);
    setValue("");
  };
  const importRules = () => {
    const parsed = parseRuleImport(importText);
    if (!parsed) {
      setImportError(IMPORT_ERROR);
      return;
    }
    setRules([...rules, ...parsed]);
    setImportText("");
    setImportError("");
  };

  return (
    <>
      <Card
        title={`${t("自定义规则")} · ${rules.length}`}
        action={
          rules.length > 0 ? (
            <div className="w-44 shrink-0">
              <Input value={search} placeholder={t("搜索规则")} aria-label={t("搜索规则")} onChange={(event) => setSearch(event.target.value)} />
            </div>
          ) : null
        }
      >
        <div className="grid grid-cols-2 gap-3 px-5 pt-4 lg:grid-cols-[10rem_minmax(0,1fr)_8rem_auto]">
          <Select<RuleKind>
            label={t("规则类型")}
            value={kind}
            onChange={setKind}
            options={RULE_KINDS.map((option) => ({ value: option, label: t(RULE_KIND_LABELS[option]) }))}
            testId="rule-kind"
          />
          <Input
            value={value}
            aria-label={t("规则内容")}
            placeholder={kind === "cidr" ? "10.0.0.0/8" : "example.com"}
            onChange={(event) => setValue(event.target.value)}
            onKeyDown={(event) => event.key === "Enter" && add()}
            data-testid="rule-value"
          />
          <Select<RuleAction>
            label={t("规则策略")}
            value={action}
            onChange={setAction}
            options={RULE_ACTIONS.map((option) => ({ value: option, label: t(RULE_ACTION_LABELS[option]) }))}
            testId="rule-action"
          />
          <Button variant="primary" disabled={store.saving || value.trim() === "" || rules.length >= MAX_ADDED_RULES} onClick={add} data-testid="rule-add">
            {t("添加")}
          </Button>
        </div>
        <ol className="mt-3 divide-y divide-border border-t border-border" data-testid="rule-list">
          {rules.length === 0 && <li className="px-5 py-4 text-sm text-muted-foreground">{t("暂无自定义规则")}</li>}
          {shown.map((index) => {
            const rule = rules[index]!;
            const position = index + 1;
            return (
              <li key={`${index}-${rule.kind}-${rule.value}`} className="flex items-center gap-3 px-5 py-2.5" data-testid="rule-row">
                <span className="w-6 shrink-0 text-xs tabular-nums text-muted-foreground">{position}</span>
                <span className="min-w-0 flex-1">
                  <span className="block break-all font-mono text-sm text-foreground" data-testid="rule-row-value">
                    {rule.value}
                  </span>
                  <span className="block text-xs text-muted-foreground">
                    {RULE_KIND_NAMES[rule.kind]} · <span data-testid="rule-row-action">{t(RULE_ACTION_LABELS[rule.action])}</span>
                  </span>
                </span>
                <Button variant="ghost" size="icon" className="size-8" aria-label={t(`上移规则 ${position}`)} disabled={index === 0} onClick={() => setRules(moveRule(rules, index, -1))}>
                  <ArrowUp size={15} aria-hidden="true" />
                </Button>
                <Button variant="ghost" size="icon" className="size-8" aria-label={t(`下移规则 ${position}`)} disabled={index === rules.length - 1} onClick={() => setRules(moveRule(rules, index, 1))}>
                  <ArrowDown size={15} aria-hidden="true" />
                </Button>
                <Button variant="ghost" size="icon" className="size-8" aria-label={t(`删除规则 ${position}`)} onClick={() => setRules(rules.filter((_, at) => at !== index))}>
                  <Trash2 size={15} aria-hidden="true" />
                </Button>
              </li>
            );
          })}
        </ol>
      </Card>

      <Card title={t("批量导入规则")}>
        <div className="flex flex-col gap-3 p-5 pt-3">
          <Field label={t("导入规则")}>
            <Textarea rows={4} value={importText} placeholder={IMPORT_PLACEHOLDER} onChange={(event) => setImportText(event.target.value)} data-testid="rule-import" />
          </Field>
          {importError && (
            <p className="text-xs leading-5 text-danger" role="alert" data-testid="rule-import-error">
              {t(importError)}
            </p>
          )}
          <div className="flex justify-end">
            <Button disabled={store.saving || importText.trim() === ""} onClick={importRules} data-testid="rule-import-add">
              {t("加入规则列表")}
            </Button>
          </div>
        </div>
      </Card>
    </>
  );
}
