// Biathlon target geometry in target-relative units: the configured radius (the black disc) is 1.
import type { Point, Shot, TargetConfig } from "./api";

const BLACK_ZONE_RADIUS_MM = 40.25; // the printed black disc is 80.5 mm across
const ZONE_WIDTH_MM = 5.75;
export const BULLET_RADIUS = 2.8 / BLACK_ZONE_RADIUS_MM;

// Outer radius of scoring ring k (1 … 10).
export const ringRadius = (k: number) => ((11 - k) * ZONE_WIDTH_MM) / BLACK_ZONE_RADIUS_MM;

// Target-relative units to millimetres on the printed card.
export const toMm = (v: number) => v * BLACK_ZONE_RADIUS_MM;
export const pxToMm = (px: number, target: TargetConfig) => toMm(px / target.outer_radius);
export const mmToPx = (mm: number, target: TargetConfig) => (mm / BLACK_ZONE_RADIUS_MM) * target.outer_radius;

export type Position = "prone" | "standing";
export const POSITIONS: Position[] = ["prone", "standing"];
// Biathlon's standing target is 115 mm across and the prone one 45 mm: the black disc stands for the standing target,
// so the prone zone is the same fraction of it.
export const zoneRadius = (p: Position) => (p === "prone" ? 45 / 115 : 1);
// A hit when the bullet touches the zone, as a ring is scored.
export const isHit = (at: Point, p: Position) => Math.hypot(at.x, at.y) - BULLET_RADIUS <= zoneRadius(p);

export function normalized(shot: Shot, target: TargetConfig): Point {
  if (shot.normalized_position) return shot.normalized_position;
  return relative(shot.position, target);
}

export const relative = (p: Point, target: TargetConfig): Point => ({
  x: (p.x - target.center_x) / target.outer_radius,
  y: (p.y - target.center_y) / target.outer_radius,
});

export interface Series {
  index: number; // 0-based
  shots: { number: number; shot: Shot; interval: number | null }[]; // interval: seconds since the series' shot before
  total: number;
  startS: number | null; // when the series began: the round's start, or the last shot of the series before
}

export const SERIES_LENGTH = 5;

// Shots in series of five, each with its number and the seconds since the shot before it in its series.
export function seriesOf(shots: Shot[], startedAtS: number | null = null): Series[] {
  const out: Series[] = [];
  shots.forEach((shot, i) => {
    if (i % SERIES_LENGTH === 0) out.push({ index: out.length, shots: [], total: 0, startS: i > 0 ? shots[i - 1].timestamp : startedAtS });
    const series = out[out.length - 1];
    const interval = i % SERIES_LENGTH > 0 ? shot.timestamp - shots[i - 1].timestamp : null;
    series.shots.push({ number: i + 1, shot, interval });
    series.total += shot.score;
  });
  return out;
}

export interface Group {
  centre: Point; // mean point of impact, mm from the centre (right and down positive)
  sizeMm: number | null; // widest centre-to-centre distance; null for one shot
}

export function groupOf(points: Point[]): Group | null {
  if (points.length === 0) return null;
  const centre = { x: toMm(points.reduce((a, p) => a + p.x, 0) / points.length), y: toMm(points.reduce((a, p) => a + p.y, 0) / points.length) };
  let widest = 0;
  for (let i = 0; i < points.length; i++)
    for (let j = i + 1; j < points.length; j++) widest = Math.max(widest, Math.hypot(points[i].x - points[j].x, points[i].y - points[j].y));
  return { centre, sizeMm: points.length > 1 ? toMm(widest) : null };
}

export interface SeriesFigures {
  hits: number;
  toFirstS: number | null; // from the series' start to its first shot
  totalS: number | null; // from the series' start (else its first shot) to its last shot
  group: Group | null;
}

export function seriesFigures(series: Series, target: TargetConfig, position: Position): SeriesFigures {
  const points = series.shots.map((r) => normalized(r.shot, target));
  const first = series.shots[0]?.shot.timestamp;
  const last = series.shots[series.shots.length - 1]?.shot.timestamp;
  const from = series.startS ?? first;
  return {
    hits: points.filter((p) => isHit(p, position)).length,
    toFirstS: series.startS !== null && first !== undefined ? Math.max(0, first - series.startS) : null,
    totalS: from !== undefined && last !== undefined && (series.startS !== null || series.shots.length > 1) ? Math.max(0, last - from) : null,
    group: groupOf(points),
  };
}
