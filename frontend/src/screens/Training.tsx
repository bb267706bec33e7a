// Training: a session for one shooter, then matches of a chosen game and number of rounds, round by round.
import { useEffect, useState } from "preact/hooks";
import { getJson, post } from "../api";
import { GAME_TYPES, type MatchStatus, type RoundStats } from "../data";
import { gameName, gameRule, ROUND_TIME_LIMIT_S, roundProgress, roundTimeCs } from "../games";
import { formatCentiseconds, t } from "../i18n";
import { refresh, serverNowS, shots } from "../live";
import { ProfilePicker } from "../components/ProfilePicker";
import { ShooterDisplay } from "../components/ShooterDisplay";
import type { Clock } from "../components/GameTimer";
import { useAction } from "../components/Action";
import { useNow } from "../components/useNow";

interface Plan {
  game: string;
  shooter?: string | null;
  rounds: number;
  roundStartedAtS: number; // the backend's clock
  roundTimesCs: number[];
}

const PLAN_KEY = "quelzo.training.plan";
const savedPlan = (): Plan | null => {
  try {
    return JSON.parse(sessionStorage.getItem(PLAN_KEY) ?? "null");
  } catch {
    return null;
  }
};
const savePlan = (p: Plan | null) => sessionStorage.setItem(PLAN_KEY, JSON.stringify(p));

async function startRecordingIfOn() {
  try {
    const rec = await getJson<{ enabled: boolean }>("/api/recording/status");
    if (rec.enabled) await post("/api/recording/start-round");
  } catch {
    /* recording is optional */
  }
}

// A shot's event can come before the backend has stored it in the round: wait (a little) until the round holds
// as many shots as the page has seen, so that completing it leaves none out.
async function storedShots(count: number) {
  const deadline = Date.now() + 2000;
  while (Date.now() < deadline) {
    const s = await getJson<MatchStatus>("/api/match/status");
    if (!s.has_round || (s.round_stats?.count ?? 0) >= count) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

// The game's clock from what the page knows; the backend's game state will give it instead.
export function gameClock(game: string, startedAtS: number, running: boolean, shots: { timestamp: number }[]): Clock {
  const limitS = game === "max_points_time" ? ROUND_TIME_LIMIT_S : null;
  const last = shots[shots.length - 1]?.timestamp ?? startedAtS;
  return { startedAtS, limitS, stoppedAtS: running ? null : limitS ? startedAtS + limitS : last };
}

const SHOOTER_KEY = "quelzo.training.shooter";

export function Training() {
  const [status, setStatus] = useState<MatchStatus | null>(null);
  const [shooter, setShooter] = useState(() => sessionStorage.getItem(SHOOTER_KEY) ?? "");
  const [game, setGame] = useState<string>("max_points_shots");
  const [rounds, setRounds] = useState(2);
  const [plan, setPlan] = useState<Plan | null>(savedPlan);
  const [lastRound, setLastRound] = useState<RoundStats | null>(null);
  const [result, setResult] = useState<{ final_score: number; final_time: number | null } | null>(null);
  const now = useNow(plan && status?.has_round ? 250 : 0);

  const reload = async () => setStatus(await getJson<MatchStatus>("/api/match/status"));
  const act = useAction(async (step: () => Promise<void>) => {
    await step();
    await reload();
  });
  useEffect(() => {
    act.run(async () => {
      const s = await getJson<MatchStatus>("/api/match/status");
      // A match found on load (another tab, a reload): its game and rounds come from its details.
      if (s.has_match && s.match_id && !savedPlan()) {
        const m = await getJson<{ game_type: string; nb_rounds: number }>(`/api/matches/${s.match_id}`);
        const p = { game: m.game_type, rounds: m.nb_rounds, roundStartedAtS: serverNowS(), roundTimesCs: [] };
        savePlan(p);
        setPlan(p);
      }
    });
  }, []);

  const update = (p: Plan | null) => {
    savePlan(p);
    setPlan(p);
  };
  const startSession = () =>
    act.run(async () => {
      await post("/api/training/start", { shooter_id: shooter });
      sessionStorage.setItem(SHOOTER_KEY, shooter);
    });
  const startMatch = () =>
    act.run(async () => {
      setResult(null);
      setLastRound(null);
      await post("/api/match/start", { game_type: game, mode: "SOLO", nb_rounds: rounds });
      // The backend cleared the shots: the round counts only what it holds from now on.
      await refresh();
      update({ game, rounds, roundStartedAtS: serverNowS(), roundTimesCs: [] });
      await startRecordingIfOn();
    });
  const completeRound = () =>
    act.run(async () => {
      if (!plan) return;
      await storedShots(shots.value.length);
      const answer = await post<{ status: string; message: string; stats: RoundStats }>("/api/round/complete");
      setLastRound(answer.stats);
      const time = roundTimeCs(plan.game, shots.value, plan.roundStartedAtS);
      update({ ...plan, roundTimesCs: time === null ? plan.roundTimesCs : [...plan.roundTimesCs, time] });
    });
  const nextRound = () =>
    act.run(async () => {
      if (!plan) return;
      await post("/api/round/next");
      await refresh();
      setLastRound(null);
      update({ ...plan, roundStartedAtS: serverNowS() });
      await startRecordingIfOn();
    });
  const endMatch = () =>
    act.run(async () => {
      const times = plan?.roundTimesCs ?? [];
      const finalTime = plan?.game === "first_to_50" && times.length > 0 ? times.reduce((a, b) => a + b, 0) : undefined;
      const answer = await post<{ status: string; message: string; final_score: number; final_time: number | null }>(
        "/api/match/end",
        finalTime === undefined ? {} : { final_time: finalTime },
      );
      setResult({ final_score: answer.final_score, final_time: answer.final_time });
      update(null);
    });
  const endSession = () =>
    act.run(async () => {
      await post("/api/training/end");
      update(null);
      setResult(null);
    });

  // The rule ends the round by itself.
  const elapsed = plan ? Math.max(0, (now / 1000 + (serverNowS() - Date.now() / 1000)) - plan.roundStartedAtS) : 0;
  const progress = plan ? roundProgress(plan.game, shots.value, elapsed) : null;
  useEffect(() => {
    if (progress?.done && status?.has_round && !act.busy) completeRound();
  }, [progress?.done, status?.has_round]);

  if (!status) return <section>{act.error ?? <p class="muted">{t("common.loading")}</p>}</section>;

  return (
    <div class="training">
      <h1>{t("nav.training")}</h1>
      {!status.has_training_session && (
        <section class="card">
          <h3>{t("training.session")}</h3>
          <ProfilePicker value={shooter} onChange={setShooter} />
          <div class="actions">
            <button class="primary" disabled={!shooter || act.busy} onClick={startSession}>
              {t("training.startSession")}
            </button>
          </div>
        </section>
      )}
      {status.has_training_session && !status.has_match && (
        <section class="card">
          <h3>{t("training.newMatch")}</h3>
          {result && (
            <p class="ok" role="status" data-testid="match-result">
              {t("training.result", { score: result.final_score })}
              {result.final_time !== null && ` — ${t("training.time", { s: formatCentiseconds(result.final_time) })}`}
            </p>
          )}
          <GamePicker game={game} setGame={setGame} rounds={rounds} setRounds={setRounds} />
          <div class="actions">
            <button class="primary" disabled={act.busy} onClick={startMatch}>
              {t("training.startMatch")}
            </button>
            <button onClick={endSession} disabled={act.busy}>
              {t("training.endSession")}
            </button>
          </div>
        </section>
      )}
      {status.has_match && plan && (
        <section>
          <ShooterDisplay
            shots={shots.value}
            shooter={shooter || null}
            startedAtS={plan.roundStartedAtS}
            clock={gameClock(plan.game, plan.roundStartedAtS, status.has_round, shots.value)}
            title={`${gameName(plan.game)} — ${t("training.round", { n: status.round_number, of: plan.rounds })}`}
            progress={status.has_round ? (progress?.text ?? "") : t("training.roundDone")}
          />
          <p class="chip">{t("training.matchScore", { score: status.current_score })}</p>
          {lastRound && (
            <p role="status" data-testid="round-stats">
              {t("training.roundStats", { count: lastRound.count, total: lastRound.total_score, best: lastRound.best_shot ?? "—" })}
            </p>
          )}
          <div class="actions">
            {status.has_round && (
              <button onClick={completeRound} disabled={act.busy}>
                {t("training.completeRound")}
              </button>
            )}
            {!status.has_round && status.round_number < plan.rounds && (
              <button class="primary" onClick={nextRound} disabled={act.busy}>
                {t("training.nextRound")}
              </button>
            )}
            <button class={status.has_round ? "" : "primary"} onClick={endMatch} disabled={act.busy}>
              {t("training.endMatch")}
            </button>
          </div>
        </section>
      )}
      {act.error}
    </div>
  );
}

export function GamePicker(props: { game: string; setGame: (g: string) => void; rounds: number; setRounds: (n: number) => void }) {
  return (
    <>
      <div class="row">
        <label>
          {t("training.game")}
          <select value={props.game} onChange={(e) => props.setGame((e.target as HTMLSelectElement).value)}>
            {GAME_TYPES.map((g) => (
              <option key={g} value={g}>
                {gameName(g)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("training.rounds")}
          <input type="number" min={1} max={10} value={props.rounds} onInput={(e) => props.setRounds(Math.max(1, Math.min(10, Number((e.target as HTMLInputElement).value) || 1)))} />
        </label>
      </div>
      <p class="muted">{gameRule(props.game)}</p>
    </>
  );
}
