import { clsx } from "clsx";
import { CircleCheck, Circle, Pencil, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Button } from "../../components/ui/button";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { Field } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { Segmented } from "../../components/ui/segmented";
import { SettingsGroup, SettingsRow } from "../../components/ui/settings-group";
import { Switch } from "../../components/ui/switch";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { useBuiltinProxyPage } from "../stores/builtinProxy";
import {
  EDITOR_TYPES,
  editorFromEntry,
  emptyEditor,
  entryAddress,
  entryProtocol,
  reachabilityText,
  type ProxyEditor,
  type ProxyEntryView,
  type Reachability,
} from "../stores/proxyEditor";

const TYPE_LABELS: Record<string, string> = { socks5: "SOCKS5", socks5h: "SOCKS5H", http: "HTTP", https: "HTTPS" };

function ProxyRow({
  entry,
  reach,
  busy,
  onChoose,
  onEdit,
  onDelete,
}: {
  entry: ProxyEntryView;
  reach: Reachability | undefined;
  busy: boolean;
  onChoose: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t } = usePreferences();
  const state = reach?.state ?? "waiting";
  return (
    <div className={clsx("flex items-center gap-2 pr-3", entry.selected && "bg-accent/5")} data-proxy-id={entry.id} data-selected={entry.selected}>
      <Button variant="plain"
        className="flex min-w-0 flex-1 items-center gap-3 py-3 pl-5 text-left disabled:cursor-default"
        aria-label={t(`选择代理：${entry.name}`)}
        aria-pressed={entry.selected}
        disabled={busy}
        onClick={onChoose}
      >
        {entry.selected ? (
          <CircleCheck size={18} aria-hidden="true" className="shrink-0 text-accent" />
        ) : (
          <Circle size={18} aria-hidden="true" className="shrink-0 text-muted-foreground" />
        )}
        <span className="flex min-w-0 flex-col gap-0.5">
          <span className="flex min-w-0 items-center gap-2">
            <span className="truncate text-sm font-medium">{entry.name}</span>
            <span
              className={clsx(
                "shrink-0 rounded px-1.5 py-0.5 text-[10px] font-medium leading-none",
                entry.managed ? "bg-accent/15 text-accent" : "bg-muted text-muted-foreground",
              )}
            >
              {t(entry.managed ? "内置" : "手动")}
            </span>
          </span>
          <span className="truncate text-xs text-muted-foreground" data-testid="proxy-address">
            {entryAddress(entry)}
          </span>
          <span
            className={clsx("truncate text-xs", state === "ok" ? "text-success" : state === "failed" ? "text-danger" : "text-muted-foreground")}
            data-testid="proxy-status"
            data-state={state}
          >
            {entryProtocol(entry)} · {t(reachabilityText(reach))}
          </span>
        </span>
      </Button>
      {!entry.managed && (
        <>
          <Button variant="ghost" size="icon" aria-label={t(`代理详情：${entry.name}`)} disabled={busy} onClick={onEdit}>
            <Pencil size={16} aria-hidden="true" />
          </Button>
          <Button variant="ghost" size="icon" aria-label={t(`删除代理：${entry.name}`)} disabled={busy} onClick={onDelete}>
            <Trash2 size={16} aria-hidden="true" />
          </Button>
        </>
      )}
    </div>
  );
}

function EditorDialog({
  editor,
  busy,
  onClose,
  onSave,
}: {
  editor: ProxyEditor;
  busy: boolean;
  onClose: () => void;
  onSave: (editor: ProxyEditor) => Promise<string>;
}) {
  const { t } = usePreferences();
  const [fields, setFields] = useState(editor);
  const [error, setError] = useState("");
  const set = <K extends keyof ProxyEditor>(key: K, value: ProxyEditor[K]) => setFields((was) => ({ ...was, [key]: value }));
  const types = EDITOR_TYPES.includes(fields.type as (typeof EDITOR_TYPES)[number]) ? [...EDITOR_TYPES] : [...EDITOR_TYPES, fields.type];
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title={t(editor.id ? "编辑代理" : "添加代理")}
      description={t("支持 SOCKS5 和 HTTP，认证信息可留空。")}
    >
      <form
        className="flex flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          void onSave(fields).then(setError);
        }}
      >
        <Field label={t("名称")} htmlFor="proxy-name">
          <Input id="proxy-name" value={fields.name} maxLength={120} onChange={(e) => set("name", e.target.value)} />
        </Field>
        <Field label={t("类型")} htmlFor="proxy-type">
          <Segmented
            label={t("类型")}
            value={fields.type}
            segments={types.map((type) => ({ value: type, label: TYPE_LABELS[type] ?? type.toUpperCase() }))}
            onChange={(type) => set("type", type)}
            className="self-start"
          />
        </Field>
        <div className="grid grid-cols-[minmax(0,1fr)_6.5rem] gap-3">
          <Field label={t("服务器地址")} htmlFor="proxy-address">
            <Input
              id="proxy-address"
              value={fields.address}
              placeholder="127.0.0.1 / proxy.example.com"
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => set("address", e.target.value)}
            />
          </Field>
          <Field label={t("端口")} htmlFor="proxy-port">
            <Input id="proxy-port" value={fields.port} placeholder="1080" inputMode="numeric" onChange={(e) => set("port", e.target.value)} />
          </Field>
        </div>
        <Field label={t("用户名（可选）")} htmlFor="proxy-username">
          <Input id="proxy-username" value={fields.username} autoComplete="off" onChange={(e) => set("username", e.target.value)} />
        </Field>
        <Field label={t("密码（可选）")} htmlFor="proxy-password">
          <Input
            id="proxy-password"
            type="password"
            value={fields.password}
            autoComplete="new-password"
            placeholder={fields.passwordSet ? t("留空保留原密码") : ""}
            onChange={(e) => set("password", e.target.value)}
          />
        </Field>
        {error && (
          <p role="alert" className="text-sm text-danger">
            {t(error)}
          </p>
        )}
        <DialogFooter>
          <Button onClick={onClose}>{t("取消")}</Button>
          <Button type="submit" variant="primary" disabled={busy}>
            {t("保存")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}

// The page "内置代理": the upstream proxy the client's own requests fall back to.
export function BuiltinProxyPage() {
  const { t } = usePreferences();
  const page = useBuiltinProxyPage();
  const [editor, setEditor] = useState<ProxyEditor | null>(null);
  const [deleting, setDeleting] = useState<ProxyEntryView | null>(null);

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-5" data-testid="builtin-proxy-page" data-busy={page.busy}>
      <SettingsGroup>
        <SettingsRow title={t("启用代理")} hint={t("开启后优先直连，连接失败时再尝试此代理，辅助登录和更新订阅")}>
          <Switch aria-label={t("启用内置代理")} checked={page.enabled} disabled={page.busy} onCheckedChange={(next) => void page.toggle(next)} />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup>
        <div className="flex items-center justify-end px-3 py-2">
          <Button variant="ghost" onClick={() => setEditor(emptyEditor())} disabled={page.busy} data-action="add-proxy">
            <Plus size={16} aria-hidden="true" />
            {t("添加代理")}
          </Button>
        </div>
        {page.entries.length === 0 ? (
          <p className="px-5 py-8 text-center text-sm text-muted-foreground">{t("暂无代理，点击上方添加。")}</p>
        ) : (
          page.entries.map((entry) => (
            <ProxyRow
              key={entry.id}
              entry={entry}
              reach={page.reach[entry.id]}
              busy={page.busy}
              onChoose={() => void page.choose(entry)}
              onEdit={() => setEditor(editorFromEntry(entry))}
              onDelete={() => setDeleting(entry)}
            />
          ))
        )}
      </SettingsGroup>
      {editor && (
        <EditorDialog
          key={editor.id ?? "new"}
          editor={editor}
          busy={page.busy}
          onClose={() => setEditor(null)}
          onSave={async (fields) => {
            const result = await page.save(fields);
            if (result.saved) setEditor(null);
            return result.error;
          }}
        />
      )}
      {deleting && (
        <Dialog
          open
          onOpenChange={(open) => !open && setDeleting(null)}
          title={t("删除代理？")}
          description={t(`将删除“${deleting.name}”。若正在使用此代理，连接代理会同时关闭。`)}
        >
          <DialogFooter>
            <Button onClick={() => setDeleting(null)}>{t("取消")}</Button>
            <Button
              variant="primary"
              className="bg-danger hover:bg-danger/90 text-white"
              disabled={page.busy}
              onClick={() => {
                const entry = deleting;
                setDeleting(null);
                void page.remove(entry);
              }}
            >
              {t("删除")}
            </Button>
          </DialogFooter>
        </Dialog>
      )}
      {page.notice && (
        <Toast key={page.notice.id} kind={page.notice.kind}>
          {t(page.notice.text)}
        </Toast>
      )}
    </div>
  );
}
