// The game's clock as the shooter sees it: the time left when the game has a limit, else the time since the start.
// It re-renders alone, four times a second, so nothing else on the screen redraws for it.
import { formatClock, t } from "../i18n";
import { serverNowS } from "../live";
import { useNow } from "./useNow";

export interface Clock {
  startedAtS: number | null; // the backend's clock; null: not started
  limitS?: number | null;
  stoppedAtS?: number | null; // the round is over: the clock stands
}

export function GameTimer(props: { clock: Clock }) {
  const { startedAtS, limitS, stoppedAtS } = props.clock;
  const running = startedAtS !== null && (stoppedAtS ?? null) === null;
  useNow(running ? 250 : 0);
  const elapsed = startedAtS === null ? 0 : Math.max(0, (stoppedAtS ?? serverNowS()) - startedAtS);
  const shown = limitS ? Math.max(0, limitS - elapsed) : elapsed;
  return (
    <div class="sd-cell sd-timer">
      <div class="sd-label">{limitS ? t("display.timeLeft") : t("display.time")}</div>
      <div class="sd-clock" data-testid="game-timer" role="timer">
        {startedAtS === null ? "—" : shown < 60 ? t("display.clock", { s: formatClock(shown) }) : formatClock(shown)}
      </div>
    </div>
  );
}
