import { useEffect, useState } from "preact/hooks";

// The time now (ms), refreshed every `everyMs` while it is above 0.
export function useNow(everyMs: number) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (everyMs <= 0) return;
    const id = window.setInterval(() => setNow(Date.now()), everyMs);
    return () => window.clearInterval(id);
  }, [everyMs]);
  return now;
}
