// At most one request of a kind in flight; a request asked for meanwhile runs once more after it,
// so no refresh is lost and none piles up.
export function singleFlight(run: () => Promise<void>): () => void {
  let running = false;
  let again = false;
  const go = (): void => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    again = false;
    void run().finally(() => {
      running = false;
      if (again) go();
    });
  };
  return go;
}
