// The page stack the root shows, with its history, and the home page's line picker, which the
// lines request opens and leaving the home page closes.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import {
  canGoBack,
  canGoForward,
  currentPage,
  goBack,
  goForward,
  HOME,
  INITIAL_STACK,
  LINES_REQUEST,
  navigate,
  type PageStack,
} from "../stores/navigation";
import type { HistoryButtonsProps } from "../shell/PageHeader";

export interface PageStackState {
  page: string;
  open(key: string): void;
  history: HistoryButtonsProps;
  linePickerOpen: boolean;
  setLinePickerOpen(open: boolean): void;
}

// A sign-in starts at the home page; a session restored at start-up (before the account has
// started) keeps the page.
export function usePageStack(signedIn: boolean, accountStarted: boolean): PageStackState {
  const [stack, setStack] = useState<PageStack>(INITIAL_STACK);
  const [linePickerOpen, setLinePickerOpen] = useState(false);
  const page = currentPage(stack);

  const seen = useRef({ signedIn, started: accountStarted });
  useEffect(() => {
    const was = seen.current;
    if (signedIn && !was.signedIn && was.started) {
      setStack(INITIAL_STACK);
      setLinePickerOpen(false);
    }
    seen.current = { signedIn, started: accountStarted };
  }, [signedIn, accountStarted]);

  const open = useCallback((key: string) => {
    if (key === LINES_REQUEST) setLinePickerOpen(true);
    setStack((was) => navigate(was, key));
  }, []);

  const history = {
    canBack: canGoBack(stack),
    canForward: canGoForward(stack),
    onBack: () => setStack(goBack),
    onForward: () => setStack(goForward),
  };
  return { page, open, history, linePickerOpen, setLinePickerOpen };
}

// Leaving the home page closes the line picker; every page starts at its top, without the
// feedback of the page before.
export function usePageArrival(
  page: string,
  content: RefObject<HTMLDivElement | null>,
  setLinePickerOpen: (open: boolean) => void,
  clearFeedback: () => void,
) {
  const shownPage = useRef(page);
  useEffect(() => {
    if (page !== HOME) setLinePickerOpen(false);
    content.current?.scrollTo?.({ top: 0 });
    if (shownPage.current !== page) clearFeedback();
    shownPage.current = page;
  }, [page, clearFeedback]);
}
