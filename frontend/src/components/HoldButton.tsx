// A button that repeats its action while it is held (pointer or key), after a short first pause.
import { useEffect, useRef } from "preact/hooks";
import type { ComponentChildren } from "preact";

const FIRST_REPEAT_MS = 400;
const REPEAT_MS = 120;

export function HoldButton(props: { onStep: () => Promise<unknown>; label: string; children: ComponentChildren; class?: string }) {
  const timer = useRef<number | undefined>(undefined);
  const held = useRef(false);
  const stop = () => {
    held.current = false;
    window.clearTimeout(timer.current);
  };
  // Each step waits for the previous answer, so a slow backend gets no pile of requests.
  const repeat = async (delay: number) => {
    timer.current = window.setTimeout(async () => {
      if (!held.current) return;
      await props.onStep().catch(() => stop());
      if (held.current) repeat(REPEAT_MS);
    }, delay);
  };
  const start = (e: Event) => {
    e.preventDefault();
    if (held.current) return;
    held.current = true;
    props.onStep().catch(() => stop());
    repeat(FIRST_REPEAT_MS);
  };
  useEffect(() => stop, []);
  return (
    <button
      class={props.class}
      aria-label={props.label}
      title={props.label}
      onPointerDown={start}
      onPointerUp={stop}
      onPointerLeave={stop}
      onPointerCancel={stop}
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && !e.repeat && start(e)}
      onKeyUp={(e) => (e.key === "Enter" || e.key === " ") && stop()}
    >
      {props.children}
    </button>
  );
}
