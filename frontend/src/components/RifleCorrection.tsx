// Whose rifle correction moves the shots, and the switch that stops it.
import { computed, signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { getJson, post, type Point } from "../api";
import { loadProfiles, profileName, profiles } from "../data";
import { pxToMm } from "../geometry";
import { t } from "../i18n";
import { onEvent, target } from "../live";
import { useAction } from "./Action";
import { offsetText } from "./ShooterDisplay";

export interface RifleStatus {
  active: boolean;
  shots: Point[];
  shot_count: number;
  suggested_offset: Point;
  current_offset: Point;
  user_id?: string | null;
}

// The backend's rifle calibration state, read when a screen needs it.
export const rifle = signal<RifleStatus | null>(null);
// The shooter the backend knows: the one calibrating, or whose rifle settings are in force.
export const rifleUserId = computed(() => rifle.value?.user_id ?? null);
export async function readRifle() {
  const s = await getJson<RifleStatus>("/api/rifle/calibration/status");
  rifle.value = s;
  return s;
}
const read = () => readRifle().catch(() => undefined);

export function RifleCorrection() {  useEffect(() => {
    if (!profiles.value) loadProfiles();
    read();
    return onEvent((type) => (type === "clear" || type.startsWith("rifle_calibration")) && read());
  }, []);
  const off = useAction(async () => {
    await post("/api/rifle/calibration/set", { x: 0, y: 0 });
    await read();
  });
  const config = target.value;
  const r = rifle.value;
  const o = r?.current_offset;
  if (!config || !o || (o.x === 0 && o.y === 0)) return off.error;
  return (
    <div class="note row rifle-note" data-testid="rifle-correction">
      <span class="grow">
        {t("rifle.active", {
          name: r!.user_id ? profileName(r!.user_id) : t("rifle.someone"),
          offset: offsetText(pxToMm(o.x, config), pxToMm(o.y, config)),
        })}
      </span>
      <button onClick={off.run} disabled={off.busy}>
        {t("rifle.off")}
      </button>
      {off.error}
    </div>
  );
}
