// Biathlon target geometry in target-relative units: the configured radius (the black disc) is 1.
import type { Point, Shot, TargetConfig } from "./api";

const BLACK_ZONE_RADIUS_MM = 40.25;
const ZONE_WIDTH_MM = 5.75;
export const BULLET_RADIUS = 2.8 / BLACK_ZONE_RADIUS_MM;

// Outer radius of scoring ring k (1 … 10).
export const ringRadius = (k: number) => ((11 - k) * ZONE_WIDTH_MM) / BLACK_ZONE_RADIUS_MM;

export function normalized(shot: Shot, target: TargetConfig): Point {
  if (shot.normalized_position) return shot.normalized_position;
  return {
    x: (shot.position.x - target.center_x) / target.outer_radius,
    y: (shot.position.y - target.center_y) / target.outer_radius,
  };
}

export interface Series {
  index: number; // 0-based
  shots: { number: number; shot: Shot; gap: number | null }[];
  total: number;
}

export const SERIES_LENGTH = 5;

// Shots in series of five, each with its number and the seconds since the shot before it.
export function seriesOf(shots: Shot[]): Series[] {
  const out: Series[] = [];
  shots.forEach((shot, i) => {
    if (i % SERIES_LENGTH === 0) out.push({ index: out.length, shots: [], total: 0 });
    const series = out[out.length - 1];
    const gap = i > 0 ? shot.timestamp - shots[i - 1].timestamp : null;
    series.shots.push({ number: i + 1, shot, gap });
    series.total += shot.score;
  });
  return out;
}
