// Training: a session for one shooter, then matches of a chosen game and number of rounds, round by round. The
// backend referees the game; this screen shows its state and sends the shooter's choices.
import { useEffect, useState } from "preact/hooks";
import { getJson, post } from "../api";
import { GAME_TYPES, type MatchStatus } from "../data";
import { clockOf, gameName, gameRule, progressText, roundShots } from "../games";
import { formatCentiseconds, t } from "../i18n";
import { game as live, leaveSetUp, refresh, seriesShots } from "../live";
import { ProfilePicker } from "../components/ProfilePicker";
import { ShooterDisplay } from "../components/ShooterDisplay";
import { useAction } from "../components/Action";

async function startRecordingIfOn() {
  try {
    const rec = await getJson<{ enabled: boolean }>("/api/recording/status");
    if (rec.enabled) await post("/api/recording/start-round");
  } catch {
    /* recording is optional */
  }
}

const SHOOTER_KEY = "quelzo.training.shooter";

export function Training() {
  const [status, setStatus] = useState<MatchStatus | null>(null);
  const [shooter, setShooter] = useState(() => sessionStorage.getItem(SHOOTER_KEY) ?? "");
  const [game, setGame] = useState<string>("max_points_shots");
  const [rounds, setRounds] = useState(2);
  const [result, setResult] = useState<{ final_score: number; final_time: number | null } | null>(null);
  const g = live.value;
  const solo = g.state !== "idle" && g.mode !== "multiplayer_local";

  const reload = async () => setStatus(await getJson<MatchStatus>("/api/match/status"));
  const act = useAction(async (step: () => Promise<void>) => {
    await step();
    await reload();
  });
  useEffect(() => {
    act.run(async () => undefined);
  }, []);
  // Another page (or the referee) moved the game on: the session and match rows follow.
  useEffect(() => {
    if (!act.busy) reload().catch(() => undefined);
  }, [g.state, g.round_number]);

  const startSession = () =>
    act.run(async () => {
      await post("/api/training/start", { shooter_id: shooter });
      sessionStorage.setItem(SHOOTER_KEY, shooter);
    });
  const startMatch = () =>
    act.run(async () => {
      setResult(null);
      await leaveSetUp();
      await post("/api/match/start", { game_type: game, mode: "SOLO", nb_rounds: rounds });
      await refresh();
      await startRecordingIfOn();
    });
  // Free shooting has no rule to end its round: the shooter does.
  const completeRound = () => act.run(async () => void (await post("/api/round/complete")));
  const nextRound = () =>
    act.run(async () => {
      await post("/api/round/next");
      await refresh();
      await startRecordingIfOn();
    });
  const endMatch = () =>
    act.run(async () => {
      const answer = await post<{ final_score: number; final_time: number | null }>("/api/match/end");
      setResult({ final_score: answer.final_score, final_time: answer.final_time });
      await refresh();
    });
  const endSession = () =>
    act.run(async () => {
      await post("/api/training/end");
      setResult(null);
      await refresh();
    });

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
      {status.has_training_session && (!status.has_match || !solo) && (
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
      {status.has_match && solo && <MatchBoard shooter={shooter} busy={act.busy} onComplete={completeRound} onNext={nextRound} onEnd={endMatch} />}
      {act.error}
    </div>
  );
}

function MatchBoard(props: { shooter: string; busy: boolean; onComplete: () => void; onNext: () => void; onEnd: () => void }) {
  const g = live.value;
  const running = g.state === "running";
  const { counted, after } = roundShots(g, seriesShots.value);
  const byHand = g.game_type === "warm_up" || !GAME_TYPES.includes(g.game_type as never);
  return (
    <section data-testid="game-state" data-state={g.state}>
      <ShooterDisplay
        shots={counted}
        shooter={props.shooter || null}
        startedAtS={g.round_started_at ?? null}
        clock={clockOf(g)}
        title={`${gameName(g.game_type ?? "")} — ${t("training.round", { n: g.round_number ?? 1, of: g.nb_rounds ?? 1 })}`}
        progress={running ? progressText(g) : t("training.roundDone")}
      />
      <p class="chip" data-testid="match-score">
        {t("training.matchScore", { score: g.match_score ?? 0 })}
        {g.final_time !== undefined && ` — ${t("training.time", { s: formatCentiseconds(g.final_time) })}`}
      </p>
      {!running && (
        <p role="status" data-testid="round-stats">
          {t("training.roundStats", { count: g.shots_counted ?? 0, total: g.round_score ?? 0 })}
        </p>
      )}
      {after.length > 0 && <p class="muted" data-testid="shots-after">{t("training.shotsAfter", { n: after.length })}</p>}
      <div class="actions">
        {running && byHand && (
          <button onClick={props.onComplete} disabled={props.busy}>
            {t("training.completeRound")}
          </button>
        )}
        {g.state === "round_over" && (
          <button class="primary" onClick={props.onNext} disabled={props.busy}>
            {t("training.nextRound")}
          </button>
        )}
        <button class={g.state === "finished" ? "primary" : ""} onClick={props.onEnd} disabled={props.busy}>
          {t("training.endMatch")}
        </button>
      </div>
    </section>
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
