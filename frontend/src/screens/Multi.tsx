// A local multi-player game: the players in turn order, each turn one round of the game for the active player, the
// hand-over of the rifle after each turn, and at the end each player's result with the winner. The backend
// referees the game; this screen shows its state and sends the players' choices.
import { useEffect, useState } from "preact/hooks";
import { post } from "../api";
import { loadProfiles, profileName, profiles } from "../data";
import { clockOf, gameName, progressText, roundShots } from "../games";
import { formatCentiseconds, t } from "../i18n";
import { game as live, leaveSetUp, refresh, seriesShots, type GamePlayer } from "../live";
import { GamePicker } from "./Training";
import { ShooterDisplay } from "../components/ShooterDisplay";
import { useAction } from "../components/Action";

// The player after the active one in turn order: the one the rifle goes to.
function nextPlayer(players: GamePlayer[]): GamePlayer | undefined {
  const i = players.findIndex((p) => p.active);
  return players[(i + 1) % players.length];
}

export function Multi() {
  const [order, setOrder] = useState<string[]>([]);
  const [game, setGame] = useState("max_points_shots");
  const [rounds, setRounds] = useState(1);
  // The result as the end of the game answered it, kept on this page once the backend has moved on.
  const [ended, setEnded] = useState<{ players: GamePlayer[]; game_type: string; winner: string | null } | null>(null);
  const act = useAction(async (step: () => Promise<void>) => step());
  useEffect(() => {
    if (!profiles.value) loadProfiles();
  }, []);
  const g = live.value;
  const playing = g.mode === "multiplayer_local" && g.state !== "idle";

  const toggle = (id: string) => setOrder(order.includes(id) ? order.filter((p) => p !== id) : [...order, id]);
  const move = (i: number, by: number) => {
    const next = [...order];
    [next[i], next[i + by]] = [next[i + by], next[i]];
    setOrder(next);
  };
  const start = () =>
    act.run(async () => {
      setEnded(null);
      await leaveSetUp();
      await post("/api/multi/start", { player_ids: order, game_type: game, nb_rounds: rounds });
      await refresh(); // the backend cleared the shots
    });
  const handTo = (player: string) =>
    act.run(async () => {
      await post("/api/multi/switch-player", { player_id: player });
      await refresh();
    });
  const endGame = () =>
    act.run(async () => {
      const answer = await post<{ winner_id?: string; players: { player_id: string; final_score: number; final_time: number | null }[] }>("/api/multi/end", {});
      // What was stored for each player, as the end answered it.
      const players = answer.players.map((p) => ({ player_id: p.player_id, score: p.final_score, final_time: p.final_time, active: false }));
      setEnded({ players, game_type: g.game_type ?? "", winner: answer.winner_id ?? null });
      await refresh();
    });

  if (ended && !playing) {
    return (
      <section>
        <h1>{t("nav.multi")}</h1>
        <p class="big-figure" data-testid="winner">
          {ended.winner ? t("multi.winner", { name: profileName(ended.winner) }) : t("multi.noWinner")}
        </p>
        <Scores players={ended.players} game={ended.game_type} />
        <div class="actions">
          <button class="primary" onClick={() => setEnded(null)}>
            {t("multi.newGame")}
          </button>
        </div>
      </section>
    );
  }
  if (playing) {
    const players = g.players ?? [];
    const active = g.active_player ?? null;
    const next = nextPlayer(players);
    const { counted, after } = roundShots(g, seriesShots.value);
    return (
      <div data-testid="game-state" data-state={g.state}>
        <h1>{t("nav.multi")}</h1>
        <p class="chip" data-testid="active-player">
          {t("multi.turn", { name: profileName(active), round: g.round_number ?? 1, of: g.nb_rounds ?? 1 })}
        </p>
        <ShooterDisplay
          shots={counted}
          shooter={active}
          startedAtS={g.round_started_at ?? null}
          clock={clockOf(g)}
          title={`${profileName(active)} — ${gameName(g.game_type ?? "")}`}
          progress={g.state === "running" ? progressText(g) : t("training.roundDone")}
        />
        {g.state === "hand_over" && next && (
          <p class="note" role="status" data-testid="hand-over">
            {t("multi.handOver", { name: profileName(next.player_id) })}
          </p>
        )}
        {g.state === "finished" && (
          <p class="big-figure" data-testid="winner">
            {g.winner_id ? t("multi.winner", { name: profileName(g.winner_id) }) : t("multi.noWinner")}
          </p>
        )}
        {after.length > 0 && <p class="muted" data-testid="shots-after">{t("training.shotsAfter", { n: after.length })}</p>}
        <Scores players={players} game={g.game_type ?? ""} />
        <div class="actions">
          {g.state === "hand_over" && next && (
            <button class="primary" onClick={() => handTo(next.player_id)} disabled={act.busy}>
              {t("multi.handTo", { name: profileName(next.player_id) })}
            </button>
          )}
          {g.state === "running" && next && (
            <button onClick={() => handTo(next.player_id)} disabled={act.busy}>
              {t("multi.endTurn")}
            </button>
          )}
          <button class={g.state === "finished" ? "primary" : ""} onClick={endGame} disabled={act.busy}>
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

function Scores(props: { players: GamePlayer[]; game: string }) {
  return (
    <table class="series">
      <thead>
        <tr>
          <th scope="col">{t("common.shooter")}</th>
          <th scope="col">{t("live.score")}</th>
          {props.game === "first_to_50" && <th scope="col">{t("multi.time")}</th>}
        </tr>
      </thead>
      <tbody>
        {props.players.map((p) => (
          <tr key={p.player_id} aria-current={p.active ? "true" : undefined} class={p.active ? "active-row" : ""}>
            <td>{profileName(p.player_id)}</td>
            <td class="score">{p.score}</td>
            {props.game === "first_to_50" && <td>{formatCentiseconds(p.final_time ?? undefined)}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
