// A local multi-player game: the players in turn order, each turn one round of the game for the active player, and
// at the end each player's result with the winner.
import { useEffect, useState } from "preact/hooks";
import { getJson, post } from "../api";
import { loadProfiles, profileName, profiles } from "../data";
import { countedShots, gameName, roundProgress, roundTimeCs } from "../games";
import { formatCentiseconds, t } from "../i18n";
import { refresh, serverNowS, shots } from "../live";
import { gameClock, GamePicker } from "./Training";
import { ShooterDisplay } from "../components/ShooterDisplay";
import { useAction } from "../components/Action";
import { useNow } from "../components/useNow";

interface Game {
  players: string[];
  game: string;
  rounds: number;
  turn: number; // 0-based over players × rounds
  turnStartedAtS: number;
  scores: Record<string, number>;
  timesCs: Record<string, number>;
  matchIds: Record<string, string>; // each player's stored match
  seen: Record<string, number>; // the shots the page saw in each player's turns
  finished?: { winner: string | null };
}

// A shot's event can reach the page before the backend has stored it: before the turn passes on (the next shot
// belongs to the next player) or the game ends, wait a little until the player's match holds every shot the page saw.
async function storedShots(matchId: string, count: number) {
  const deadline = Date.now() + 2000;
  while (Date.now() < deadline) {
    const match = await getJson<{ rounds?: { shots: unknown[] }[] }>(`/api/matches/${encodeURIComponent(matchId)}`);
    if ((match.rounds ?? []).reduce((n, r) => n + r.shots.length, 0) >= count) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

const KEY = "quelzo.multi.game";
const saved = (): Game | null => {
  try {
    return JSON.parse(sessionStorage.getItem(KEY) ?? "null");
  } catch {
    return null;
  }
};

export function Multi() {
  const [order, setOrder] = useState<string[]>([]);
  const [game, setGame] = useState("max_points_shots");
  const [rounds, setRounds] = useState(1);
  const [state, setState] = useState<Game | null>(saved);
  const now = useNow(state && !state.finished ? 250 : 0);
  const act = useAction(async (step: () => Promise<void>) => step());
  useEffect(() => {
    if (!profiles.value) loadProfiles();
  }, []);
  const update = (g: Game | null) => {
    sessionStorage.setItem(KEY, JSON.stringify(g));
    setState(g);
  };

  const toggle = (id: string) => setOrder(order.includes(id) ? order.filter((p) => p !== id) : [...order, id]);
  const move = (i: number, by: number) => {
    const next = [...order];
    [next[i], next[i + by]] = [next[i + by], next[i]];
    setOrder(next);
  };
  const start = () =>
    act.run(async () => {
      const answer = await post<{ player_data: Record<string, { match_id: string }> }>("/api/multi/start", { player_ids: order, game_type: game, nb_rounds: rounds });
      await refresh(); // the backend cleared the shots
      const matchIds = Object.fromEntries(order.map((p) => [p, answer.player_data[p].match_id]));
      update({ players: order, game, rounds, turn: 0, turnStartedAtS: serverNowS(), scores: {}, timesCs: {}, matchIds, seen: {} });
    });

  const active = state ? state.players[state.turn % state.players.length] : null;
  const elapsed = state ? now / 1000 + (serverNowS() - Date.now() / 1000) - state.turnStartedAtS : 0;
  const progress = state && !state.finished ? roundProgress(state.game, shots.value, elapsed) : null;

  const finish = async (g: Game) => {
    const results: Record<string, { final_score: number; final_time?: number }> = {};
    for (const p of g.players) results[p] = g.game === "first_to_50" && g.timesCs[p] !== undefined ? { final_score: g.scores[p] ?? 0, final_time: g.timesCs[p] } : { final_score: g.scores[p] ?? 0 };
    const answer = await post<{ status: string; message: string; winner_id?: string }>("/api/multi/end", { player_results: results });
    update({ ...g, finished: { winner: answer.winner_id ?? null } });
  };
  // The turn's shots count for its player whether the turn ends by the game's rule, by hand, or with the game: they
  // are stored in that player's match either way.
  const endTurn = (endGame = false) =>
    act.run(async () => {
      if (!state || !active) return;
      const points = countedShots(state.game, shots.value).reduce((a, s) => a + s.score, 0);
      const time = roundTimeCs(state.game, shots.value, state.turnStartedAtS);
      const g: Game = {
        ...state,
        scores: { ...state.scores, [active]: (state.scores[active] ?? 0) + points },
        timesCs: time === null ? state.timesCs : { ...state.timesCs, [active]: (state.timesCs[active] ?? 0) + time },
        seen: { ...state.seen, [active]: (state.seen?.[active] ?? 0) + shots.value.length },
        turn: state.turn + 1,
        turnStartedAtS: serverNowS(),
      };
      if (g.matchIds) await storedShots(g.matchIds[active], g.seen[active]);
      if (endGame || g.turn >= g.players.length * g.rounds) return finish(g);
      await post("/api/multi/switch-player", { player_id: g.players[g.turn % g.players.length] });
      await refresh();
      update(g);
    });
  useEffect(() => {
    if (progress?.done && !act.busy) endTurn();
  }, [progress?.done]);

  if (state?.finished) {
    return (
      <section>
        <h1>{t("nav.multi")}</h1>
        <p class="big-figure" data-testid="winner">
          {state.finished.winner ? t("multi.winner", { name: profileName(state.finished.winner) }) : t("multi.noWinner")}
        </p>
        <Scores g={state} />
        <div class="actions">
          <button class="primary" onClick={() => update(null)}>
            {t("multi.newGame")}
          </button>
        </div>
      </section>
    );
  }
  if (state && active) {
    return (
      <div>
        <h1>{t("nav.multi")}</h1>
        <p class="chip" data-testid="active-player">
          {t("multi.turn", { name: profileName(active), round: Math.floor(state.turn / state.players.length) + 1, of: state.rounds })}
        </p>
        <ShooterDisplay
          shots={shots.value}
          shooter={active}
          startedAtS={state.turnStartedAtS}
          clock={gameClock(state.game, state.turnStartedAtS, true, shots.value)}
          title={`${profileName(active)} — ${gameName(state.game)}`}
          progress={progress?.text ?? ""}
        />
        <Scores g={state} active={active} />
        <div class="actions">
          <button class="primary" onClick={() => endTurn()} disabled={act.busy}>
            {t("multi.endTurn")}
          </button>
          <button onClick={() => endTurn(true)} disabled={act.busy}>
            {t("multi.endGame")}
          </button>
        </div>
        {act.error}
      </div>
    );
  }
  const list = profiles.value ?? [];
  return (
    <section>
      <h1>{t("nav.multi")}</h1>
      <h2>{t("multi.players")}</h2>
      {profiles.value && list.length === 0 && (
        <p class="muted">
          {t("profiles.none")} <a href="#/profiles">{t("profiles.create")}</a>
        </p>
      )}
      <ul class="list">
        {list.map((p) => (
          <li key={p.id}>
            <label class="check">
              <input type="checkbox" checked={order.includes(p.id)} onChange={() => toggle(p.id)} />
              {p.name}
            </label>
          </li>
        ))}
      </ul>
      {order.length > 0 && <h2>{t("multi.order")}</h2>}
      <ol class="list">
        {order.map((id, i) => (
          <li key={id}>
            <span class="grow">
              {i + 1}. {profileName(id)}
            </span>
            <button aria-label={t("multi.up", { name: profileName(id) })} disabled={i === 0} onClick={() => move(i, -1)}>
              ▲
            </button>
            <button aria-label={t("multi.down", { name: profileName(id) })} disabled={i === order.length - 1} onClick={() => move(i, 1)}>
              ▼
            </button>
          </li>
        ))}
      </ol>
      <GamePicker game={game} setGame={setGame} rounds={rounds} setRounds={setRounds} />
      <div class="actions">
        <button class="primary" disabled={order.length < 2 || act.busy} onClick={start}>
          {t("multi.start")}
        </button>
      </div>
      {order.length < 2 && <p class="muted">{t("multi.needTwo")}</p>}
      {act.error}
    </section>
  );
}

function Scores(props: { g: Game; active?: string }) {
  return (
    <table class="series">
      <thead>
        <tr>
          <th scope="col">{t("common.shooter")}</th>
          <th scope="col">{t("live.score")}</th>
          {props.g.game === "first_to_50" && <th scope="col">{t("multi.time")}</th>}
        </tr>
      </thead>
      <tbody>
        {props.g.players.map((p) => (
          <tr key={p} aria-current={p === props.active ? "true" : undefined} class={p === props.active ? "active-row" : ""}>
            <td>{profileName(p)}</td>
            <td class="score">{props.g.scores[p] ?? 0}</td>
            {props.g.game === "first_to_50" && <td>{formatCentiseconds(props.g.timesCs[p])}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
