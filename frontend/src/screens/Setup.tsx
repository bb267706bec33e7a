// Target set-up: the set-up switch, moving and resizing the circle, its radius, the marker status in words, the
// marker estimate and saving.
import { useEffect, useState } from "preact/hooks";
import { post, type Envelope } from "../api";
import { t, type Key } from "../i18n";
import { calibrationMode, markers, refresh, target } from "../live";
import { Video } from "../components/Video";
import { HoldButton } from "../components/HoldButton";
import { useAction } from "../components/Action";

const step = (path: string, body: unknown) => async () => {
  await post(path, body);
  await refresh();
};

function MarkerReport() {
  const m = markers.value;
  if (!m) return <p class="muted">{t("setup.markers.none")}</p>;
  const type = m.target_type ? t(`setup.type.${m.target_type}` as Key) : t("setup.type.unknown");
  return (
    <ul class="marker-report" aria-live="polite">
      <li>{m.markers_detected === 0 ? t("setup.markers.none") : t("setup.markers.found", { n: m.markers_detected })}</li>
      <li>{t(`setup.zoom.${m.zoom_status}` as Key)}</li>
      <li>{t("setup.type", { type })}</li>
      <li>
        {m.estimated_center && m.estimated_radius !== null
          ? t("setup.estimate", { x: m.estimated_center.x, y: m.estimated_center.y, r: m.estimated_radius })
          : t("setup.estimate.none")}
      </li>
    </ul>
  );
}

export function Setup() {
  const config = target.value;
  const [radius, setRadius] = useState<string>("");
  const [done, setDone] = useState<string | null>(null);
  useEffect(() => {
    if (config && radius === "") setRadius(String(config.outer_radius));
  }, [config]);
  const act = useAction(async (path: string, body: unknown, doneKey?: Key) => {
    setDone(null);
    const answer = await post<Envelope & { calibration_mode?: boolean; radius?: number }>(path, body);
    if (typeof answer.calibration_mode === "boolean") calibrationMode.value = answer.calibration_mode;
    if (typeof answer.radius === "number") setRadius(String(answer.radius));
    await refresh();
    if (doneKey) setDone(t(doneKey));
  });
  const on = calibrationMode.value;
  return (
    <div class="setup">
      <section class="setup-video">
        <Video />
        {config && <p class="muted">{t("setup.center", { x: config.center_x, y: config.center_y, r: config.outer_radius })}</p>}
      </section>
      <section class="setup-controls">
        <button role="switch" aria-checked={on} class={`switch ${on ? "on" : ""}`} onClick={() => act.run("/api/calibrate", {})}>
          <span class="knob" aria-hidden="true" />
          {t("setup.mode")} : {on ? t("setup.mode.on") : t("setup.mode.off")}
        </button>
        <h2>{t("setup.move")}</h2>
        <div class="pad">
          <HoldButton class="up" label={t("setup.up")} onStep={step("/api/move_target", { direction: "up" })}>▲</HoldButton>
          <HoldButton class="left" label={t("setup.left")} onStep={step("/api/move_target", { direction: "left" })}>◀</HoldButton>
          <HoldButton class="right" label={t("setup.right")} onStep={step("/api/move_target", { direction: "right" })}>▶</HoldButton>
          <HoldButton class="down" label={t("setup.down")} onStep={step("/api/move_target", { direction: "down" })}>▼</HoldButton>
          <HoldButton class="smaller" label={t("setup.smaller")} onStep={step("/api/resize_target", { action: "smaller" })}>−</HoldButton>
          <HoldButton class="larger" label={t("setup.larger")} onStep={step("/api/resize_target", { action: "larger" })}>+</HoldButton>
        </div>
        <p class="muted">{t("setup.hold")}</p>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            act.run("/api/set_radius", { radius: Number(radius) });
          }}
        >
          <label>
            {t("setup.radius")}
            <input type="number" min={20} max={400} step={1} inputMode="numeric" value={radius} onInput={(e) => setRadius((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit">{t("setup.setRadius")}</button>
        </form>
        <h2>{t("setup.markers")}</h2>
        <MarkerReport />
        <div class="actions">
          <button onClick={() => act.run("/api/aruco/apply", {}, "setup.applied")}>{t("setup.apply")}</button>
          <button onClick={() => act.run("/api/aruco/enable", {})}>{t("setup.auto")}</button>
          <button onClick={() => act.run("/api/reset_target", {})}>{t("setup.reset")}</button>
          <button class="primary" onClick={() => act.run("/api/save_config", {}, "setup.saved")}>
            {t("setup.save")}
          </button>
        </div>
        {done && <p class="ok" role="status">{done}</p>}
        {act.error}
      </section>
    </div>
  );
}
