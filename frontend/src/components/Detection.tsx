// The detection mode beside the processing rate, the bright-scene warning with what to do about it, and the
// camera's exposure that the warning's advice leads to.
import { useEffect, useState } from "preact/hooks";
import { getJson, post } from "../api";
import { brightScene, connection, detection, refresh, status } from "../live";
import { useAction } from "./Action";
import { formatNumber, t, type Key } from "../i18n";

const modeName = (m: string) => {
  const key = `det.mode.${m}` as Key;
  return ["auto", "absolute", "adaptive"].includes(m) ? t(key) : m;
};

export function DetectionInfo() {
  const d = detection.value;
  // A frozen rate while the backend is away would read as live.
  const fps = status.value?.stats.fps;
  const live = connection.value === "online";
  return (
    <p class="chips">
      {fps !== undefined && (
        <span class="chip" data-testid="fps">
          {t("live.fps", { fps: live ? formatNumber(fps, 0) : "—" })}
        </span>
      )}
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
      <button
        onClick={() => {
          document.getElementById("exposure")?.scrollIntoView({ block: "center" });
          document.querySelector<HTMLElement>("#exposure button, #exposure input")?.focus();
        }}
      >
        {t("exp.goto")}
      </button>
    </div>
  );
}

interface Exposure {
  supported: boolean;
  auto_exposure: boolean | null;
  exposure: number | null;
}

// What the camera says it took is shown, never what was asked: a camera may round or refuse a value.
export function ExposureControl() {
  const [camera, setCamera] = useState<Exposure | null>(null);
  const [value, setValue] = useState("");
  const online = connection.value === "online";
  const load = useAction(async () => {
    const answer = await getJson<Exposure>("/api/camera/exposure");
    setCamera(answer);
    if (answer.exposure !== null) setValue(String(answer.exposure));
  });
  const set = useAction(async (body: { auto: boolean; exposure?: number }) => {
    const answer = await post<Exposure & { status: string; message: string }>("/api/camera/exposure", body);
    setCamera(answer);
    if (answer.exposure !== null) setValue(String(answer.exposure));
  });
  useEffect(() => {
    if (online) load.run();
  }, [online]);
  if (!camera) return load.error;
  const manual = camera.auto_exposure === false;
  const number = Number(value.replace(",", "."));
  // A camera without the setting gets one line, not a panel.
  if (!camera.supported)
    return (
      <p id="exposure" class="muted" data-testid="exposure-state">
        {t("exp.unsupported")}
      </p>
    );
  return (
    <section id="exposure" class="card" aria-label={t("exp.title")}>
      <h2>{t("exp.title")}</h2>
      <p data-testid="exposure-state">
        {camera.auto_exposure === null
          ? t("exp.reported.unknown")
          : camera.auto_exposure
            ? t("exp.reported.auto")
            : t("exp.reported.manual", { value: camera.exposure === null ? "—" : formatNumber(camera.exposure, Number.isInteger(camera.exposure) ? 0 : 2) })}
      </p>
      <button role="switch" aria-checked={!manual} class={`switch ${manual ? "" : "on"}`} disabled={set.busy} onClick={() => set.run(manual ? { auto: true } : { auto: false })}>
        <span class="knob" aria-hidden="true" />
        {t("exp.auto")}
      </button>
      {manual && (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            set.run({ auto: false, exposure: number });
          }}
        >
          <label>
            {t("exp.value")}
            <input type="number" inputMode="decimal" step="any" value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" disabled={set.busy || value.trim() === "" || !Number.isFinite(number)}>
            {t("exp.apply")}
          </button>
        </form>
      )}
      {set.error}
    </section>
  );
}
