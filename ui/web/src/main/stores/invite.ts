// The invitations page's state: the codes and commission figures, one page of commission
// records, generating a code, copying an invitation link and moving commission into the balance.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";
import {
  acceptCommissionPage,
  acceptSummary,
  AMOUNT_OUT_OF_RANGE,
  businessOrigin,
  invitationLink,
  LINK_FAILED,
  NO_CODE,
  transferCents,
  yuanText,
  type CommissionRecord,
  type InviteSummary,
} from "../model/invite";
import { accountRequest } from "./account/request";
import { writeClipboardText } from "./clipboard";
import { INVITE } from "./navigation";
import { usePageRefresh } from "./pageRefresh";
import { documentVisible } from "./visibility";

export const LOAD_FAILED = "邀请数据更新失败，请重试";
export const CREATE_FAILED = "生成邀请码失败，请重试";
export const COPY_FAILED = "复制失败，请重试";
export const TRANSFER_FAILED = "佣金转入失败";

// A message with its own number, so the same text shown twice is two toasts.
export interface Notice {
  text: string;
  seq: number;
}

export interface TransferDialog {
  open: boolean;
  amount: string;
  error: string;
  sending: boolean;
}

const CLOSED_DIALOG: TransferDialog = { open: false, amount: "", error: "", sending: false };

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : failureText(failure);
}

export function useInvite({ shown }: { shown: boolean }) {
  const [summary, setSummary] = useState<InviteSummary | null>(null);
  const [records, setRecords] = useState<CommissionRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loaded, setLoaded] = useState(false);
  const [loading, setLoading] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [error, setErrorState] = useState<Notice | null>(null);
  const [info, setInfoState] = useState<Notice | null>(null);
  const [dialog, setDialog] = useState<TransferDialog>(CLOSED_DIALOG);

  const request = useRef(0);
  const seq = useRef(0);
  const origin = useRef<string | null>(null);
  const busy = useRef({ generating: false, sending: false });
  const latest = useRef({ summary, page, loaded, loading, generating });
  latest.current = { summary, page, loaded, loading, generating };

  const setError = useCallback((text: string) => setErrorState(text ? { text, seq: ++seq.current } : null), []);
  const setInfo = useCallback((text: string) => setInfoState(text ? { text, seq: ++seq.current } : null), []);

  // The page's removal voids whatever is still on its way.
  useEffect(() => () => void (request.current += 1), []);

  const load = useCallback(
    async (wanted: number, quiet: boolean) => {
      const id = ++request.current;
      const hadData = latest.current.loaded;
      if (!(quiet && hadData)) setLoading(true);
      if (!quiet) setError("");
      const [summaryAnswer, pageAnswer, configAnswer] = await Promise.allSettled([
        accountRequest("invite", { fresh: true }).then(acceptSummary),
        accountRequest("invite-details", { current: wanted, fresh: true }).then(acceptCommissionPage),
        accountRequest("config"),
      ]);
      if (id !== request.current) return;
      if (summaryAnswer.status === "fulfilled") setSummary(summaryAnswer.value);
      if (configAnswer.status === "fulfilled") origin.current = businessOrigin(configAnswer.value) ?? origin.current;
      if (pageAnswer.status === "fulfilled") {
        setRecords(pageAnswer.value.records);
        setTotal(pageAnswer.value.total);
        setPage(wanted);
      }
      if (summaryAnswer.status === "fulfilled" && pageAnswer.status === "fulfilled") setLoaded(true);
      const failed = summaryAnswer.status === "rejected" || pageAnswer.status === "rejected";
      if (failed && (!quiet || !hadData)) setError(LOAD_FAILED);
      setLoading(false);
    },
    [setError],
  );

  useEffect(() => void load(1, false), [load]);

  // Coming back to the page, or to the window, brings the figures up to date without a spinner.
  const wasShown = useRef(shown);
  useEffect(() => {
    if (shown && !wasShown.current) void load(latest.current.page, true);
    wasShown.current = shown;
    if (!shown) return;
    const returned = () => {
      if (documentVisible()) void load(latest.current.page, true);
    };
    document.addEventListener("visibilitychange", returned);
    return () => document.removeEventListener("visibilitychange", returned);
  }, [shown, load]);

  usePageRefresh([INVITE], () => load(latest.current.page, false));

  // Creates a code and reads the codes again; resolves them. Null when a creation already runs.
  const createCode = useCallback(async (): Promise<string[] | null> => {
    if (busy.current.generating) return null;
    busy.current.generating = true;
    request.current += 1;
    setLoading(false);
    setGenerating(true);
    try {
      const created = await accountRequest("invite-create");
      if (created === false) throw new Error(CREATE_FAILED);
      const fresh = acceptSummary(await accountRequest("invite", { fresh: true }));
      setSummary(fresh);
      return fresh.codes;
    } finally {
      busy.current.generating = false;
      setGenerating(false);
    }
  }, []);

  const generate = useCallback(async () => {
    setError("");
    setInfo("");
    try {
      const codes = await createCode();
      if (codes === null) return;
      setInfo(codes.length > 0 ? "邀请码已生成" : "已提交生成请求，请刷新查看");
    } catch (failure) {
      setError(messageOf(failure));
    }
  }, [createCode, setError, setInfo]);

  // Copies the link of `code`, or of the first code (making one when there is none).
  const copyLink = useCallback(
    async (code?: string) => {
      const now = latest.current;
      if (code === undefined && (now.loading || now.generating)) return;
      setError("");
      setInfo("");
      try {
        let chosen = code ?? now.summary?.codes[0];
        if (chosen === undefined) {
          const codes = await createCode();
          if (codes === null) return;
          chosen = codes[0];
        }
        if (!chosen) throw new Error(NO_CODE);
        if (origin.current === null) {
          const config = await accountRequest("config").catch(() => {
            throw new Error(LINK_FAILED);
          });
          origin.current = businessOrigin(config);
          if (origin.current === null) throw new Error(LINK_FAILED);
        }
        const link = invitationLink(origin.current, chosen);
        if (!(await writeClipboardText(link))) throw new Error(COPY_FAILED);
        setInfo("邀请链接已复制");
      } catch (failure) {
        const text = messageOf(failure);
        setError(text === LINK_FAILED || text === NO_CODE ? text : COPY_FAILED);
      }
    },
    [createCode, setError, setInfo],
  );

  const canTransfer = loaded && !loading && (summary?.available ?? 0) > 0;

  const openTransfer = useCallback(() => {
    if (!canTransfer) return;
    setDialog({ open: true, amount: "", error: "", sending: false });
  }, [canTransfer]);

  const closeTransfer = useCallback(() => {
    if (busy.current.sending) return;
    setDialog(CLOSED_DIALOG);
  }, []);

  const setAmount = useCallback((amount: string) => setDialog((was) => ({ ...was, amount })), []);
  const fillAll = useCallback(() => setAmount(yuanText(latest.current.summary?.available ?? 0)), [setAmount]);

  const transfer = useCallback(async () => {
    if (busy.current.sending) return;
    const cents = transferCents(dialog.amount, latest.current.summary?.available ?? 0);
    if (cents === null) {
      setDialog((was) => ({ ...was, error: AMOUNT_OUT_OF_RANGE }));
      return;
    }
    busy.current.sending = true;
    setDialog((was) => ({ ...was, sending: true, error: "" }));
    try {
      const answer = await accountRequest("commission-transfer", { transfer_amount: cents });
      if (answer === false) throw new Error(TRANSFER_FAILED);
      busy.current.sending = false;
      setDialog(CLOSED_DIALOG);
      setInfo("佣金已转入余额");
      dispatchPageEvent(PAGE_EVENTS.accountRefresh);
      void load(latest.current.page, false);
    } catch (failure) {
      busy.current.sending = false;
      setDialog((was) => ({ ...was, sending: false, error: messageOf(failure) }));
    }
  }, [dialog.amount, load, setInfo]);

  return {
    summary,
    records,
    total,
    page,
    loaded,
    loading,
    generating,
    error,
    info,
    dialog,
    canTransfer,
    loadPage: (wanted: number) => void load(wanted, false),
    generate,
    copyLink,
    openTransfer,
    closeTransfer,
    setAmount,
    fillAll,
    transfer,
  };
}

export type InviteStore = ReturnType<typeof useInvite>;
