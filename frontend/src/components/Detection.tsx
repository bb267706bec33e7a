// The detection mode beside the processing rate, and the bright-scene warning with what to do about it.
import { post } from "../api";
import { brightScene, detection, refresh, status } from "../live";
import { formatNumber, t, type Key } from "../i18n";

const modeName = (m: string) => {
  const key = `det.mode.${m}` as Key;
  return ["auto", "absolute", "adaptive"].includes(m) ? t(key) : m;
};

export function DetectionInfo() {
  const d = detection.value;
  const fps = status.value?.stats.fps;
  return (
    <p class="chips">
      {fps !== undefined && <span class="chip">{t("live.fps", { fps: formatNumber(fps, 0) })}</span>}
      {d && (
        <span class="chip">
          {t("det.active", { active: modeName(d.active) })}
        </span>
      )}
      {d && (
        <label class="inline">
          {t("det.switch")}
          <select
            value={d.mode}
            onChange={async (e) => {
              await post("/api/detection/mode", { mode: (e.target as HTMLSelectElement).value }).catch(() => undefined);
              await refresh();
            }}
          >
            {["auto", "absolute", "adaptive"].map((m) => (
              <option key={m} value={m}>
                {modeName(m)}
              </option>
            ))}
          </select>
        </label>
      )}
    </p>
  );
}

export function BrightWarning() {
  const d = detection.value;
  const event = brightScene.value;
  if (!d?.scene_too_bright && !event) return null;
  const px = d?.bright_area_px ?? (event?.data.bright_area_px as number | undefined) ?? 0;
  return (
    <div class="warning" role="alert">
      <strong>{t("det.bright.title")}</strong>
      <p>{t("det.bright.text", { px })}</p>
      <p>{t("det.bright.advice")}</p>
    </div>
  );
}
