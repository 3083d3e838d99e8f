import type { FakeBackend } from "../bridge/fakeBackend";

export type AccountAnswers = Record<string, (payload: Record<string, unknown>) => unknown>;

// A fake operator behind `account_request`: each action answers from the table (an action not in
// it answers {}), and the commands a main window sends around the account answer null.
export function answerAccount(backend: FakeBackend, answers: AccountAnswers): void {
  backend.on("account_request", (args) => {
    const answer = answers[String(args.action)];
    if (!answer) return {};
    return answer((args.payload ?? {}) as Record<string, unknown>);
  });
  for (const command of ["account_routes_clear", "account_forget", "core_stop", "desktop_status", "connection_policy_cached", "shell.window.start_dragging"]) {
    backend.on(command, () => null);
  }
}
