// A button's request: busy while it runs, its error shown in words.
import { useState } from "preact/hooks";
import { t } from "../i18n";

export function useAction<A extends unknown[]>(action: (...args: A) => Promise<unknown>) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const run = async (...args: A) => {
    setBusy(true);
    setMessage(null);
    try {
      await action(...args);
    } catch (e) {
      setMessage((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const error = message ? (
    <p class="error" role="alert">
      {t("common.error", { message })}
    </p>
  ) : null;
  return { run: run as unknown as (...args: A) => void, busy, error, setMessage };
}
