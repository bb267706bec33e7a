// What the page shows of a game: its name, its rule in words, and the progress and clock of the backend's game
// state. The rules themselves are applied by the backend.
import type { Shot } from "./api";
import type { Clock } from "./components/GameTimer";
import { t, type Key } from "./i18n";
import type { GameState } from "./live";

// For the words only ("shot 3 of 5", "40 of 50 points").
const SHOTS_PER_ROUND = 5;
const TARGET_POINTS = 50;

export const gameName = (g: string) => (["max_points_shots", "max_points_time", "first_to_50", "warm_up"].includes(g) ? t(`game.${g}` as Key) : g);
export const gameRule = (g: string) => t(`game.${g}.rule` as Key);

export function progressText(g: GameState): string {
  const n = g.shots_counted ?? 0;
  switch (g.game_type) {
    case "max_points_shots":
      return t("game.progress.shots", { n, of: SHOTS_PER_ROUND });
    case "first_to_50":
      return t("game.progress.points", { n: g.round_score ?? 0, of: TARGET_POINTS });
    default:
      return t("game.progress.free", { n });
  }
}

// The round's clock: the time left of a timed round, else the time since its start; it stands once the round is over.
export function clockOf(g: GameState): Clock {
  if (g.round_started_at === undefined) return { startedAtS: null };
  const limitS = g.time_left_s !== undefined && g.now !== undefined ? g.time_left_s + (g.now - g.round_started_at) : null;
  const running = g.state === "running";
  return { startedAtS: g.round_started_at, limitS: limitS === null ? null : Math.round(limitS), stoppedAtS: running ? null : (g.round_ended_at ?? g.now ?? null) };
}

// The live shots of the round (the live series is cleared as a round starts): the backend counted the first
// `shots_counted`; those after the round's end are shown apart.
export function roundShots(g: GameState, live: Shot[]): { counted: Shot[]; after: Shot[] } {
  const n = g.shots_counted ?? 0;
  return { counted: live.slice(0, n), after: g.state === "running" ? [] : live.slice(n) };
}
