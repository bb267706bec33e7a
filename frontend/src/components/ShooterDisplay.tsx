// What the shooter reads from the firing line: the last score in large type, the series total, the five paddles, the
// game's clock, the card with the current series (the one before faded) and its figures; hits and misses by the
// shooter's position. Also the sound and voice after each shot, when this device has them on.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Shot } from "../api";
import { BULLET_RADIUS, isHit, normalized, POSITIONS, seriesFigures, seriesOf, SERIES_LENGTH, zoneRadius, type Series } from "../geometry";
import { formatMm, formatSeconds, t } from "../i18n";
import { target } from "../live";
import { feedbackOn, positionOf, setFeedbackOn, setPosition } from "../prefs";
import { announce, canSpeak, wakeAudio } from "../feedback";
import { TargetView, type Mark } from "./TargetView";
import { GameTimer, type Clock } from "./GameTimer";

export function Paddles(props: { series: Series | undefined; hit: (s: Shot) => boolean }) {
  const cells = [];
  for (let i = 0; i < SERIES_LENGTH; i++) {
    const row = props.series?.shots[i];
    const state = !row ? "open" : props.hit(row.shot) ? "hit" : "miss";
    cells.push(<span key={i} class={`paddle paddle-${state}`} role="img" aria-label={t(`live.paddle.${state}`, { n: i + 1 })} />);
  }
  return <div class="paddles">{cells}</div>;
}

// Mean point of impact as a shooter says it: so many mm right or left, up or down.
export const offsetText = (x: number, y: number) =>
  `${formatMm(Math.abs(x))} ${t(x >= 0 ? "dir.right" : "dir.left")}, ${formatMm(Math.abs(y))} ${t(y >= 0 ? "dir.down" : "dir.up")}`;

const NO_SERIES: Series = { index: 0, shots: [], total: 0, startS: null };

// Drawn before the first shot too, with dashes, so that nothing below moves when it comes.
export function SeriesFiguresLine(props: { series: Series | undefined; position: ReturnType<typeof positionOf> }) {
  const config = target.value;
  if (!config) return null;
  const series = props.series ?? NO_SERIES;
  const f = seriesFigures(series, config, props.position);
  const intervals = series.shots.map((r) => r.interval).filter((v): v is number => v !== null);
  return (
    <dl class="figures" data-testid="series-figures">
      <div>
        <dt>{t("display.hits")}</dt>
        <dd data-testid="hit-rate">{t("display.hitRate", { n: f.hits, of: series.shots.length })}</dd>
      </div>
      <div>
        <dt>{t("display.toFirst")}</dt>
        <dd>{f.toFirstS === null ? "—" : formatSeconds(f.toFirstS)}</dd>
      </div>
      <div class="wide">
        <dt>{t("live.interval")}</dt>
        <dd>{intervals.length ? intervals.map((v) => formatSeconds(v)).join(" · ") : "—"}</dd>
      </div>
      <div>
        <dt>{t("display.seriesTime")}</dt>
        <dd>{f.totalS === null ? "—" : formatSeconds(f.totalS)}</dd>
      </div>
      <div class="wide">
        <dt>{t("display.mpi")}</dt>
        <dd data-testid="mpi">{f.group ? offsetText(f.group.centre.x, f.group.centre.y) : "—"}</dd>
      </div>
      <div>
        <dt>{t("display.group")}</dt>
        <dd data-testid="group-size">{f.group?.sizeMm == null ? "—" : formatMm(f.group.sizeMm)}</dd>
      </div>
    </dl>
  );
}

export function ShooterDisplay(props: { shots: Shot[]; shooter: string | null; clock: Clock; startedAtS?: number | null; title?: string; progress?: string }) {
  const config = target.value;
  const position = positionOf(props.shooter);
  const [zoom, setZoom] = useState(false);
  const [speechNote, setSpeechNote] = useState(false);
  const hit = (s: Shot) => (config ? isHit(normalized(s, config), position) : false);
  const series = seriesOf(props.shots, props.startedAtS ?? null);
  const current = series[series.length - 1];
  const before = series[series.length - 2];
  const last = props.shots[props.shots.length - 1];

  // One announcement per new shot; none for the shots already there when the screen opens.
  const heard = useRef(props.shots.length);
  useEffect(() => {
    if (props.shots.length > heard.current && last && feedbackOn.value) announce(last.score, hit(last));
    heard.current = props.shots.length;
  }, [props.shots.length]);

  const marks: Mark[] = [];
  if (config) {
    for (const row of before?.shots ?? []) marks.push({ at: normalized(row.shot, config), label: String(row.number - before!.index * SERIES_LENGTH), tone: "faded" });
    for (const row of current?.shots ?? [])
      marks.push({ at: normalized(row.shot, config), label: String(row.number - current.index * SERIES_LENGTH), tone: row.shot === last ? "last" : "normal" });
  }
  const groupPoints = config && current ? current.shots.map((r) => normalized(r.shot, config)) : [];
  let view = null;
  if (zoom && groupPoints.length > 0) {
    const x = groupPoints.reduce((a, p) => a + p.x, 0) / groupPoints.length;
    const y = groupPoints.reduce((a, p) => a + p.y, 0) / groupPoints.length;
    const reach = Math.max(...groupPoints.map((p) => Math.hypot(p.x - x, p.y - y)));
    view = { x, y, half: Math.max(0.3, reach + 3 * BULLET_RADIUS) };
  }
  const switchFeedback = () => {
    const on = !feedbackOn.value;
    if (on) wakeAudio();
    setFeedbackOn(on);
    setSpeechNote(on && !canSpeak());
  };
  return (
    <section class="shooter-display" aria-label={t("display.label")}>
      {props.title && <h2 class="sd-title">{props.title}</h2>}
      <div class="sd-figures" aria-live="polite">
        <div class="sd-cell sd-last">
          <div class="sd-label">{t("live.lastScore")}</div>
          <div class={`sd-last-score ${last && !hit(last) ? "sd-miss" : ""}`} data-testid="last-score">
            {last ? last.score : "—"}
          </div>
        </div>
        <div class="sd-cell">
          <div class="sd-label">{current ? t("live.series", { n: current.index + 1 }) : t("live.seriesTotal")}</div>
          <div class="sd-total" data-testid="series-total">{current ? current.total : 0}</div>
        </div>
        <GameTimer clock={props.clock} />
      </div>
      <Paddles series={current} hit={hit} />
      {props.progress && (
        <p class="chip sd-progress" data-testid="round-progress">
          {props.progress}
        </p>
      )}
      <div class="sd-card">
        <TargetView marks={marks} zone={position === "prone" ? zoneRadius("prone") : null} view={view} label={t("display.card", { n: (current?.index ?? 0) + 1 })} />
      </div>
      <div class="actions sd-controls">
        <div class="segmented" role="group" aria-label={t("display.position")}>
          {POSITIONS.map((p) => (
            <button key={p} aria-pressed={position === p} class={position === p ? "on" : ""} onClick={() => setPosition(props.shooter, p)}>
              {t(`position.${p}`)}
            </button>
          ))}
        </div>
        <button aria-pressed={zoom} class={zoom ? "on" : ""} disabled={groupPoints.length === 0} onClick={() => setZoom(!zoom)} aria-label={t("display.zoom")} title={t("display.zoom")}>
          {t("display.zoomShort")}
        </button>
        <button role="switch" aria-checked={feedbackOn.value} class={`switch ${feedbackOn.value ? "on" : ""}`} onClick={switchFeedback}>
          <span class="knob" aria-hidden="true" />
          {t("feedback.switch")}
        </button>
      </div>
      {speechNote && (
        <p class="note" role="status" data-testid="speech-note">
          {t("feedback.noSpeech")}
        </p>
      )}
      <SeriesFiguresLine series={current} position={position} />
    </section>
  );
}
