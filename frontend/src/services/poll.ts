// A background poll: runs now and then every `periodMs`. A tick is skipped while the
// previous call is still pending, so a slow core never piles up calls (and a queued cloud
// command is never run twice from the page).
export function startPoll(task: () => Promise<unknown> | void, periodMs: number): () => void {
  let pending = false;
  let stopped = false;
  const tick = () => {
    if (pending || stopped) return;
    pending = true;
    Promise.resolve()
      .then(task)
      .catch(() => {
        // Background polls never show errors; the previous state stays in place.
      })
      .finally(() => {
        pending = false;
      });
  };
  tick();
  const timer = setInterval(tick, periodMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
