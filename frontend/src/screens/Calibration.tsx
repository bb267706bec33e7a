// Rifle calibration for one shooter: collect shots aimed at the centre, analyse the group, apply the correction,
// check it in validation mode against a zone centred on the point aimed at, then keep it in the profile, read back.
import { useEffect, useState } from "preact/hooks";
import { getJson, post, send, type Point } from "../api";
import { loadProfiles, profileName, profiles, type Profile } from "../data";
import { pxToMm, relative } from "../geometry";
import { formatMm, formatSeconds, t, type Key } from "../i18n";
import { calibrationShots, onEvent, target } from "../live";
import { ProfilePicker } from "../components/ProfilePicker";
import { TargetView, type Mark } from "../components/TargetView";
import { useAction } from "../components/Action";
import { offsetText } from "../components/ShooterDisplay";
import { readRifle, rifle } from "../components/RifleCorrection";

interface Analysis {
  selected_indices: number[];
  excluded_indices: number[];
  suggested_offset: Point;
  suggested_cooldown_ms: number;
  suggested_box: { x: number; y: number; width: number; height: number };
  grouping_quality: string | number;
  std_deviation: number;
}

// Validation in progress: the calibration shots from `from` on are its shots, judged in a zone of w × h pixels.
interface Validation {
  from: number;
  w: number;
  h: number;
}

const VALIDATION_SHOTS = 5;
const VALIDATION_KEY = "quelzo.calibration.validation";
const CLICK_KEY = "quelzo.mm_per_click.";
const qualityName = (q: string | number) => (["excellent", "good", "fair", "poor"].includes(String(q)) ? t(`cal.q.${q}` as Key) : String(q));

// The turns of the sight that move the impact as the correction does: millimetres on the card, and clicks where the
// shooter gave the millimetres per click at the card's distance.
export function sightCorrection(mm: Point, mmPerClick: number | null) {
  const part = (v: number, pos: Key, neg: Key) => {
    const amount = mmPerClick ? `${formatMm(Math.abs(v))} (${t("cal.clicks", { n: Math.round(Math.abs(v) / mmPerClick) })})` : formatMm(Math.abs(v));
    return t("cal.turn", { amount, dir: t(v >= 0 ? pos : neg) });
  };
  return `${part(mm.x, "dir.right", "dir.left")}, ${part(mm.y, "dir.down", "dir.up")}`;
}

const savedValidation = (): Validation | null => {
  try {
    return JSON.parse(sessionStorage.getItem(VALIDATION_KEY) ?? "null");
  } catch {
    return null;
  }
};

export function Calibration() {
  const [picked, setPicked] = useState("");
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [validation, setValidationState] = useState<Validation | null>(savedValidation);
  const [saved, setSaved] = useState<string | null>(null);
  const [mmPerClick, setMmPerClick] = useState<string>("");
  const status = rifle.value;
  const active = status?.active ?? false;
  // While a calibration runs, its shooter is the backend's: a reload keeps it.
  const user = active ? (status?.user_id ?? "") : picked;
  const reload = async () => {
    const s = await readRifle();
    calibrationShots.value = s.shots;
  };
  const act = useAction(async (step: () => Promise<unknown>) => {
    setSaved(null);
    await step();
    await reload();
  });
  useEffect(() => {
    // The screen names the backend's shooter itself: the picker that would load the profiles is gone once a
    // calibration runs.
    if (!profiles.value) loadProfiles();
    act.run(async () => undefined);
    return onEvent((type) => {
      if (type.startsWith("calibration_shot") || type.startsWith("rifle_calibration")) reload().catch(() => undefined);
    });
  }, []);
  useEffect(() => setMmPerClick(user ? (localStorage.getItem(CLICK_KEY + user) ?? "") : ""), [user]);
  const setValidation = (v: Validation | null) => {
    sessionStorage.setItem(VALIDATION_KEY, JSON.stringify(v));
    setValidationState(v);
  };

  const config = target.value;
  const offset = status?.current_offset ?? { x: 0, y: 0 };
  const toTarget = (p: Point): Point => (config ? relative(p, config) : { x: 0, y: 0 });
  const mm = (px: number) => (config ? pxToMm(px, config) : 0);
  const all = calibrationShots.value;
  const checking = validation && active ? validation : null;
  // Validation shots are shown where the correction puts them; the zone is centred on the point aimed at.
  const zone = checking && config ? { x: -checking.w / 2 / config.outer_radius, y: -checking.h / 2 / config.outer_radius, w: checking.w / config.outer_radius, h: checking.h / config.outer_radius } : null;
  const checked = checking
    ? all.slice(checking.from).map((p) => {
        const at = toTarget({ x: p.x + offset.x, y: p.y + offset.y });
        return { at, inside: !!zone && Math.abs(at.x) <= zone.w / 2 && Math.abs(at.y) <= zone.h / 2 };
      })
    : [];
  const marks: Mark[] = checking
    ? checked.map((c, i) => ({ at: c.at, label: String(i + 1), tone: c.inside ? "selected" : "excluded" }))
    : all.map((p, i) => ({
        at: toTarget(p),
        label: String(i + 1),
        tone: analysis ? (analysis.selected_indices.includes(i) ? "selected" : "excluded") : i === all.length - 1 ? "last" : "normal",
      }));
  const verdict =
    checked.length >= VALIDATION_SHOTS && config
      ? (() => {
          const shotsIn = checked.slice(0, VALIDATION_SHOTS);
          const mean = { x: shotsIn.reduce((a, c) => a + c.at.x, 0) / shotsIn.length, y: shotsIn.reduce((a, c) => a + c.at.y, 0) / shotsIn.length };
          const out = shotsIn.filter((c) => !c.inside).length;
          const groupOffset = offsetText(mm(mean.x * config.outer_radius), mm(mean.y * config.outer_radius));
          return out === 0 ? { ok: true, text: t("cal.verdict.inside", { n: shotsIn.length, offset: groupOffset }) } : { ok: false, text: t("cal.verdict.outside", { out, n: shotsIn.length, offset: groupOffset }) };
        })()
      : null;

  const start = () =>
    act.run(async () => {
      setAnalysis(null);
      setValidation(null);
      await post("/api/rifle/calibration/start", { user_id: user });
    });
  const analyse = () => act.run(async () => setAnalysis(await post<Analysis & { status: string; message: string }>("/api/rifle/calibration/analyze")));
  const apply = () =>
    act.run(async () => {
      if (!analysis) return;
      await post("/api/rifle/calibration/set-selected-indices", { indices: analysis.selected_indices });
      await post("/api/rifle/calibration/auto");
      await post("/api/rifle/calibration/set-cooldown", { cooldown_ms: analysis.suggested_cooldown_ms });
      await post("/api/rifle/calibration/set-show-shots", { show: true });
    });
  const toggleValidation = () =>
    act.run(async () => {
      const on = !checking;
      // The page judges each validation shot itself, so the backend keeps every one (no box to filter them out).
      if (on) await post("/api/rifle/calibration/set-box", { box: null });
      const answer = await post<{ status: string; message: string; enabled: boolean }>("/api/rifle/calibration/set-validation-mode", { enabled: on });
      const box = analysis?.suggested_box;
      setValidation(answer.enabled ? { from: calibrationShots.value.length, w: box?.width ?? 50, h: box?.height ?? 50 } : null);
    });
  const stopAndKeep = () =>
    act.run(async () => {
      const s = await readRifle();
      await post("/api/rifle/calibration/stop");
      setValidation(null);
      if (!user) return;
      const body: Record<string, unknown> = { rifle_offset_x: s.current_offset.x, rifle_offset_y: s.current_offset.y };
      if (analysis) body.laser_cooldown_ms = analysis.suggested_cooldown_ms;
      await send("PUT", `/api/users/${encodeURIComponent(user)}`, body);
      // Saved is what the profile holds when read again, nothing less.
      const stored = (await getJson<{ users: Profile[] }>("/api/users")).users.find((p) => p.id === user);
      await loadProfiles();
      const offsetKept = !!stored && Math.abs(stored.rifle_offset_x - s.current_offset.x) < 1e-6 && Math.abs(stored.rifle_offset_y - s.current_offset.y) < 1e-6;
      const cooldownKept = analysis ? stored?.laser_cooldown_ms === analysis.suggested_cooldown_ms : null;
      const lost = [!offsetKept && t("cal.what.offset"), cooldownKept === false && t("cal.what.cooldown")].filter(Boolean).join(", ");
      if (lost) throw new Error(t("cal.saveFailed", { what: lost }));
      const what = [t("cal.saved.offset", { offset: offsetText(mm(s.current_offset.x), mm(s.current_offset.y)) })];
      if (cooldownKept) what.push(t("cal.saved.cooldown", { s: formatSeconds(analysis!.suggested_cooldown_ms / 1000) }));
      setSaved(t("cal.saved", { name: profileName(user), what: what.join(", ") }));
    });

  const clicks = Number(mmPerClick) > 0 ? Number(mmPerClick) : null;
  const n = all.length;
  return (
    <div class="split">
      <section>
        <TargetView marks={marks} box={zone} label={t("cal.target")} />
      </section>
      <section>
        <h1>{t("nav.calibration")}</h1>
        <p class="muted">{t("cal.intro")}</p>
        {active ? (
          <p class="chip" data-testid="cal-shooter">
            {t("cal.for", { name: profileName(user) })}
          </p>
        ) : (
          <ProfilePicker value={picked} onChange={setPicked} />
        )}
        <p class="chip" data-testid="cal-state">
          {active ? t("cal.active", { n }) : t("cal.inactive")}
        </p>
        <div class="actions">
          <button class="primary" onClick={start} disabled={!user || act.busy}>
            {active ? t("cal.restart") : t("cal.start")}
          </button>
          <button onClick={() => act.run(() => post("/api/rifle/calibration/remove-last-shot"))} disabled={!active || n === 0 || act.busy}>
            {t("cal.removeLast")}
          </button>
          <button onClick={analyse} disabled={!active || n < 3 || act.busy}>
            {t("cal.analyse")}
          </button>
        </div>
        {!user && <p class="muted">{t("cal.needShooter")}</p>}
        {analysis && config && (
          <div class="card" data-testid="cal-analysis">
            <h3>{analysis.excluded_indices.length > 0 || analysis.selected_indices.length === 5 ? t("cal.best", { n: analysis.selected_indices.length + analysis.excluded_indices.length }) : t("cal.all", { n: analysis.selected_indices.length })}</h3>
            <ul class="marker-report">
              <li>{t("cal.selected", { list: analysis.selected_indices.map((i) => i + 1).join(", ") || "—" })}</li>
              <li data-testid="cal-excluded">{t("cal.excluded", { list: analysis.excluded_indices.map((i) => i + 1).join(", ") || "—" })}</li>
              <li>{t("cal.quality", { q: qualityName(analysis.grouping_quality), sd: formatMm(mm(analysis.std_deviation)) })}</li>
              <li>{t("cal.suggestedOffset", { offset: offsetText(mm(-analysis.suggested_offset.x), mm(-analysis.suggested_offset.y)) })}</li>
              <li>{t("cal.cooldown", { s: formatSeconds(analysis.suggested_cooldown_ms / 1000) })}</li>
              <li>{t("cal.box", { w: formatMm(mm(analysis.suggested_box.width)), h: formatMm(mm(analysis.suggested_box.height)) })}</li>
            </ul>
            <div class="actions">
              <button class="primary" onClick={apply} disabled={act.busy}>
                {t("cal.apply")}
              </button>
            </div>
          </div>
        )}
        <p data-testid="cal-offset">
          {offset.x === 0 && offset.y === 0 ? (
            t("cal.noOffset")
          ) : (
            <>
              {t("cal.offset", { offset: offsetText(mm(offset.x), mm(offset.y)) })}
              <br />
              {t("cal.sight", { text: sightCorrection({ x: mm(offset.x), y: mm(offset.y) }, clicks) })}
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
          <button role="switch" aria-checked={!!checking} class={`switch ${checking ? "on" : ""}`} onClick={toggleValidation} disabled={!active || act.busy}>
            <span class="knob" aria-hidden="true" />
            {t("cal.validation")}
          </button>
          <button class="primary" onClick={stopAndKeep} disabled={!active || act.busy}>
            {t("cal.stopKeep")}
          </button>
        </div>
        {checking && (
          <p class="muted" data-testid="cal-validation">
            {t("cal.validationHelp")} {t("cal.validationCount", { n: Math.min(checked.length, VALIDATION_SHOTS) })}
          </p>
        )}
        {verdict && (
          <p class={verdict.ok ? "ok verdict" : "error verdict"} role="status" data-testid="cal-verdict">
            {verdict.text}
          </p>
        )}
        {saved && (
          <p class="ok" role="status" data-testid="cal-saved">
            {saved}
          </p>
        )}
        {act.error}
      </section>
    </div>
  );
}
