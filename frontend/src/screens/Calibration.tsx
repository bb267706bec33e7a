// Rifle calibration for one shooter: collect shots aimed at the centre, analyse the group, apply the offset, check
// it in validation mode, then keep the offset and the cooldown in the profile.
import { useEffect, useState } from "preact/hooks";
import { getJson, post, send, type Point } from "../api";
import { loadProfiles, profiles } from "../data";
import { formatNumber, t, type Key } from "../i18n";
import { calibrationShots, onEvent, target } from "../live";
import { ProfilePicker } from "../components/ProfilePicker";
import { TargetView, type Mark } from "../components/TargetView";
import { useAction } from "../components/Action";

interface CalStatus {
  active: boolean;
  shots: Point[];
  shot_count: number;
  suggested_offset: Point;
  current_offset: Point;
}

interface Analysis {
  selected_indices: number[];
  excluded_indices: number[];
  suggested_offset: Point;
  suggested_cooldown_ms: number;
  suggested_box: { x: number; y: number; width: number; height: number };
  grouping_quality: string | number;
  std_deviation: number;
}

const BLACK_DISC_MM = 40.25;
const qualityName = (q: string | number) => (["excellent", "good", "fair", "poor"].includes(String(q)) ? t(`cal.q.${q}` as Key) : String(q));
const CLICK_KEY = "quelzo.mm_per_click.";

// The offset moves the shots onto the centre: the sight is corrected the same way, in millimetres on the card or in
// clicks where the shooter gave the millimetres per click at the card's distance.
export function sightCorrection(offset: Point, radiusPx: number, mmPerClick: number | null) {
  const mm = { x: (offset.x * BLACK_DISC_MM) / radiusPx, y: (offset.y * BLACK_DISC_MM) / radiusPx };
  const part = (v: number, pos: string, neg: string) => {
    const amount = mmPerClick ? t("cal.clicks", { n: Math.round(Math.abs(v) / mmPerClick) }) : t("cal.mm", { mm: formatNumber(Math.abs(v), 1) });
    return `${amount} ${v >= 0 ? pos : neg}`;
  };
  return `${part(mm.x, t("cal.right"), t("cal.left"))}, ${part(mm.y, t("cal.down"), t("cal.up"))}`;
}

export function Calibration() {
  const [user, setUser] = useState("");
  const [status, setStatus] = useState<CalStatus | null>(null);
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [validation, setValidation] = useState(false);
  const [saved, setSaved] = useState(false);
  const [mmPerClick, setMmPerClick] = useState<string>("");
  const reload = async () => {
    const s = await getJson<CalStatus>("/api/rifle/calibration/status");
    calibrationShots.value = s.shots;
    setStatus(s);
  };
  const act = useAction(async (step: () => Promise<unknown>) => {
    setSaved(false);
    await step();
    await reload();
  });
  useEffect(() => {
    act.run(async () => undefined);
    return onEvent((type) => {
      if (type.startsWith("calibration_shot") || type.startsWith("rifle_calibration")) reload().catch(() => undefined);
    });
  }, []);
  useEffect(() => setMmPerClick(user ? (localStorage.getItem(CLICK_KEY + user) ?? "") : ""), [user]);

  const config = target.value;
  const toTarget = (p: Point): Point => (config ? { x: (p.x - config.center_x) / config.outer_radius, y: (p.y - config.center_y) / config.outer_radius } : { x: 0, y: 0 });
  const marks: Mark[] = calibrationShots.value.map((p, i) => ({
    at: toTarget(p),
    label: String(i + 1),
    tone: analysis ? (analysis.selected_indices.includes(i) ? "selected" : "excluded") : i === calibrationShots.value.length - 1 ? "last" : "normal",
  }));
  const box = analysis && config
    ? (() => {
        const b = analysis.suggested_box;
        const tl = toTarget({ x: b.x, y: b.y });
        return { x: tl.x, y: tl.y, w: b.width / config.outer_radius, h: b.height / config.outer_radius };
      })()
    : null;

  const start = () => act.run(async () => {
    setAnalysis(null);
    setValidation(false);
    await post("/api/rifle/calibration/start", user ? { user_id: user } : {});
  });
  const analyse = () => act.run(async () => setAnalysis(await post<Analysis & { status: string; message: string }>("/api/rifle/calibration/analyze")));
  const apply = () =>
    act.run(async () => {
      if (!analysis) return;
      await post("/api/rifle/calibration/set-selected-indices", { indices: analysis.selected_indices });
      await post("/api/rifle/calibration/auto");
      await post("/api/rifle/calibration/set-box", { box: analysis.suggested_box });
      await post("/api/rifle/calibration/set-cooldown", { cooldown_ms: analysis.suggested_cooldown_ms });
      await post("/api/rifle/calibration/set-show-shots", { show: true });
    });
  const toggleValidation = () =>
    act.run(async () => {
      const answer = await post<{ status: string; message: string; enabled: boolean }>("/api/rifle/calibration/set-validation-mode", { enabled: !validation });
      setValidation(answer.enabled);
    });
  const stopAndKeep = () =>
    act.run(async () => {
      const s = await getJson<CalStatus>("/api/rifle/calibration/status");
      await post("/api/rifle/calibration/stop");
      setValidation(false);
      if (user) {
        const body: Record<string, unknown> = { rifle_offset_x: s.current_offset.x, rifle_offset_y: s.current_offset.y };
        if (analysis) body.laser_cooldown_ms = analysis.suggested_cooldown_ms;
        await send("PUT", `/api/users/${encodeURIComponent(user)}`, body);
        await loadProfiles();
        setSaved(true);
      }
    });

  const active = status?.active ?? false;
  const offset = status?.current_offset ?? { x: 0, y: 0 };
  const clicks = Number(mmPerClick) > 0 ? Number(mmPerClick) : null;
  return (
    <div class="split">
      <section>
        <TargetView marks={marks} box={box} label={t("cal.target")} />
      </section>
      <section>
        <h1>{t("nav.calibration")}</h1>
        <p class="muted">{t("cal.intro")}</p>
        <ProfilePicker value={user} onChange={setUser} />
        <p class="chip" data-testid="cal-state">
          {active ? t("cal.active", { n: calibrationShots.value.length }) : t("cal.inactive")}
        </p>
        <div class="actions">
          <button class="primary" onClick={start} disabled={act.busy}>
            {active ? t("cal.restart") : t("cal.start")}
          </button>
          <button onClick={() => act.run(() => post("/api/rifle/calibration/remove-last-shot"))} disabled={!active || calibrationShots.value.length === 0 || act.busy}>
            {t("cal.removeLast")}
          </button>
          <button onClick={analyse} disabled={calibrationShots.value.length < 3 || act.busy}>
            {t("cal.analyse")}
          </button>
        </div>
        {analysis && (
          <div class="card" data-testid="cal-analysis">
            <h3>{t("cal.analysis")}</h3>
            <ul class="marker-report">
              <li>{t("cal.selected", { list: analysis.selected_indices.map((i) => i + 1).join(", ") || "—" })}</li>
              <li>{t("cal.excluded", { list: analysis.excluded_indices.map((i) => i + 1).join(", ") || "—" })}</li>
              <li>{t("cal.quality", { q: qualityName(analysis.grouping_quality), sd: formatNumber(analysis.std_deviation, 1) })}</li>
              <li>{t("cal.suggestedOffset", { x: formatNumber(analysis.suggested_offset.x, 1), y: formatNumber(analysis.suggested_offset.y, 1) })}</li>
              <li>{t("cal.cooldown", { ms: analysis.suggested_cooldown_ms })}</li>
              <li>
                {t("cal.box", { x: analysis.suggested_box.x, y: analysis.suggested_box.y, w: analysis.suggested_box.width, h: analysis.suggested_box.height })}
              </li>
            </ul>
            <div class="actions">
              <button class="primary" onClick={apply} disabled={act.busy}>
                {t("cal.apply")}
              </button>
            </div>
          </div>
        )}
        <p data-testid="cal-offset">
          {t("cal.offset", { x: formatNumber(offset.x, 1), y: formatNumber(offset.y, 1) })}
          {config && (offset.x !== 0 || offset.y !== 0) && (
            <>
              <br />
              {t("cal.sight", { text: sightCorrection(offset, config.outer_radius, clicks) })}
            </>
          )}
        </p>
        <label>
          {t("cal.mmPerClick")}
          <input
            type="number"
            min={0}
            step={0.1}
            value={mmPerClick}
            onInput={(e) => {
              const v = (e.target as HTMLInputElement).value;
              setMmPerClick(v);
              if (user) localStorage.setItem(CLICK_KEY + user, v);
            }}
          />
        </label>
        <div class="actions">
          <button role="switch" aria-checked={validation} class={`switch ${validation ? "on" : ""}`} onClick={toggleValidation} disabled={!active || act.busy}>
            <span class="knob" aria-hidden="true" />
            {t("cal.validation")}
          </button>
          <button class="primary" onClick={stopAndKeep} disabled={!active || act.busy}>
            {user ? t("cal.stopKeep") : t("cal.stop")}
          </button>
        </div>
        {saved && (
          <p class="ok" role="status">
            {t("cal.saved", { name: profiles.value?.find((p) => p.id === user)?.name ?? "" })}
          </p>
        )}
        {act.error}
      </section>
    </div>
  );
}
