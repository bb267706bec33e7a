// The rules of each game, applied by the page: when a round is over and what time a match sends.
import type { Shot } from "./api";
import type { GameType } from "./data";
import { t, type Key } from "./i18n";

export const SHOTS_PER_ROUND = 5; // max_points_shots: a series of five
export const ROUND_TIME_LIMIT_S = 60; // max_points_time: points scored within a minute
export const TARGET_POINTS = 50; // first_to_50: the time to reach 50 points in a round

export interface RoundProgress {
  done: boolean;
  text: string;
}

export function roundProgress(game: string, shots: Shot[], elapsedS: number): RoundProgress {
  const points = shots.reduce((a, s) => a + s.score, 0);
  switch (game as GameType) {
    case "max_points_shots":
      return { done: shots.length >= SHOTS_PER_ROUND, text: t("game.progress.shots", { n: Math.min(shots.length, SHOTS_PER_ROUND), of: SHOTS_PER_ROUND }) };
    case "max_points_time": {
      const left = Math.max(0, Math.ceil(ROUND_TIME_LIMIT_S - elapsedS));
      return { done: elapsedS >= ROUND_TIME_LIMIT_S, text: t("game.progress.time", { s: left }) };
    }
    case "first_to_50":
      return { done: points >= TARGET_POINTS, text: t("game.progress.points", { n: points, of: TARGET_POINTS }) };
    default:
      return { done: false, text: t("game.progress.free", { n: shots.length }) };
  }
}

// The time a first_to_50 round took: from its start to the shot that reached 50 points, in centiseconds.
export function roundTimeCs(game: string, shots: Shot[], startedAtS: number): number | null {
  if (game !== "first_to_50") return null;
  let points = 0;
  for (const s of shots) {
    points += s.score;
    if (points >= TARGET_POINTS) return Math.max(0, Math.round((s.timestamp - startedAtS) * 100));
  }
  return null;
}

export const gameName = (g: string) => (["max_points_shots", "max_points_time", "first_to_50", "warm_up"].includes(g) ? t(`game.${g}` as Key) : g);
export const gameRule = (g: string) => t(`game.${g}.rule` as Key);

// The shots a round counts: a series stops at its fifth shot.
export const countedShots = (game: string, shots: Shot[]) => (game === "max_points_shots" ? shots.slice(0, SHOTS_PER_ROUND) : shots);
