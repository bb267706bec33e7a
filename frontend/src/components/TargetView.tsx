// The biathlon card drawn in target-relative units (100 = the configured radius, the black disc), with the shots
// at their positions, numbered in order, the last one highlighted.
import type { ComponentChildren } from "preact";
import type { Point } from "../api";
import { BULLET_RADIUS, ringRadius } from "../geometry";
import { t } from "../i18n";

export interface Mark {
  at: Point; // target-relative (1 = radius)
  label: string;
  tone?: "normal" | "last" | "selected" | "excluded" | "faded";
}

const SCALE = 100;
const VIEW = 155;
// A mark is the size of the bullet, so a mark that touches a ring scores it.
const MARK_RADIUS = BULLET_RADIUS * SCALE;

function placed(p: Point): { x: number; y: number; outside: boolean } {
  const x = p.x * SCALE;
  const y = p.y * SCALE;
  const d = Math.hypot(x, y);
  const limit = VIEW - MARK_RADIUS - 1;
  if (d <= limit) return { x, y, outside: false };
  return { x: (x / d) * limit, y: (y / d) * limit, outside: true };
}

// `children` are drawn over the marks, in the same units.
export function TargetView(props: {
  marks: Mark[];
  label?: string;
  box?: { x: number; y: number; w: number; h: number } | null;
  zone?: number | null; // radius of the hit zone drawn over the rings
  view?: { x: number; y: number; half: number } | null; // a zoom: the square shown, in target-relative units
  children?: ComponentChildren;
}) {
  const rings = [];
  for (let k = 1; k <= 10; k++) {
    const r = ringRadius(k) * SCALE;
    const onBlack = k >= 4;
    rings.push(
      <circle key={`r${k}`} cx={0} cy={0} r={r} fill={k === 4 ? "#111" : "none"} stroke={onBlack && k > 4 ? "#eee" : "#777"} stroke-width={0.8} />,
    );
  }
  const numbers = [];
  for (let k = 1; k <= 9; k++) {
    const mid = ((ringRadius(k) + ringRadius(k + 1)) / 2) * SCALE;
    numbers.push(
      <text key={`n${k}`} x={mid} y={3} font-size={7} text-anchor="middle" fill={k >= 4 ? "#bbb" : "#666"}>
        {k}
      </text>,
    );
  }
  const v = props.view;
  const viewBox = v ? `${(v.x - v.half) * SCALE} ${(v.y - v.half) * SCALE} ${2 * v.half * SCALE} ${2 * v.half * SCALE}` : `${-VIEW} ${-VIEW} ${2 * VIEW} ${2 * VIEW}`;
  return (
    <svg class="target" viewBox={viewBox} role="img" aria-label={props.label ?? t("live.target")}>
      <circle cx={0} cy={0} r={ringRadius(1) * SCALE} fill="#f4f1e8" />
      {rings}
      {numbers}
      {props.zone && <circle cx={0} cy={0} r={props.zone * SCALE} class="zone" />}
      {props.box && <rect x={props.box.x * SCALE} y={props.box.y * SCALE} width={props.box.w * SCALE} height={props.box.h * SCALE} class="box" />}
      {props.marks.map((m, i) => {
        const p = placed(m.at);
        const tone = m.tone ?? "normal";
        return (
          <g key={i} class={`mark mark-${tone}${p.outside ? " mark-outside" : ""}`} transform={`translate(${p.x.toFixed(1)} ${p.y.toFixed(1)})`}>
            {tone === "last" && <circle r={MARK_RADIUS + 4} class="halo" />}
            <circle r={MARK_RADIUS} />
            <text y={3} font-size={m.label.length > 1 ? 7 : 8.5} text-anchor="middle">
              {m.label}
            </text>
          </g>
        );
      })}
      {props.children}
    </svg>
  );
}
