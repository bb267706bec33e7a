// What was shot: sessions, their matches and rounds, a round's shots on the target and a shot's laser path;
// a shooter's progress as a chart; local and online leaderboards and the day's challenges.
import { useEffect, useState } from "preact/hooks";
import { getJson, type TargetConfig } from "../api";
import { GAME_TYPES, loadProfiles, profileName, profiles, useLoad } from "../data";
import { gameName } from "../games";
import { formatCentiseconds, formatDate, formatNumber, t } from "../i18n";
import { target } from "../live";
import { isHit, pxToMm, relative } from "../geometry";
import { positionOf } from "../prefs";
import { ProfilePicker } from "../components/ProfilePicker";
import { TargetView, type Mark } from "../components/TargetView";

interface SessionRow { id: string; shooter_id: string; shooter_name: string | null; started_at: string; ended_at: string | null; match_count: number; total_shots: number }
interface MatchRow { id: string; game_type: string; mode: string; nb_rounds: number; status: string; final_score: number | null; final_time_cs: number | null; created_at: string }
interface RoundRow { id: string; round_number: number; status: string; shot_count: number; total_score: number }
interface FrameRow { frame_index: number; x: number; y: number; confidence: number; area: number }
interface ShotRow { id: string; points: number; x: number; y: number; timestamp: string; best_frame_index: number; target?: TargetConfig | null; frames?: FrameRow[] }
interface HistoryEntry { id: string; game_type: string; mode: string; status: string; final_score: number | null; is_challenge: boolean; created_at: string }
interface MatchDetails { id: string; rounds: { shots: { x: number; y: number; points: number }[] }[] }

const TABS = ["sessions", "progress", "leaderboards", "challenges"] as const;

export function History() {
  const [tab, setTab] = useState<(typeof TABS)[number]>("sessions");
  const [shooter, setShooter] = useState("");
  useEffect(() => {
    if (!profiles.value) loadProfiles();
  }, []);
  return (
    <div>
      <h1>{t("nav.history")}</h1>
      <div class="tabs" role="tablist">
        {TABS.map((k) => (
          <button key={k} role="tab" aria-selected={tab === k} class={tab === k ? "on" : ""} onClick={() => setTab(k)}>
            {t(`history.tab.${k}`)}
          </button>
        ))}
      </div>
      {(tab === "sessions" || tab === "progress") && <ProfilePicker value={shooter} onChange={setShooter} allowAll={tab === "sessions"} />}
      {tab === "sessions" && <Sessions shooter={shooter} />}
      {tab === "progress" && (shooter ? <Progress shooter={shooter} /> : <p class="muted">{t("history.pickShooter")}</p>)}
      {tab === "leaderboards" && <Leaderboards />}
      {tab === "challenges" && <Challenges />}
    </div>
  );
}

const Failure = (props: { error: string | null }) => (props.error ? <p class="error">{t("common.error", { message: props.error })}</p> : null);

function Sessions(props: { shooter: string }) {
  const sessions = useLoad<{ sessions: SessionRow[] }>(`/api/history/sessions?limit=50${props.shooter ? `&shooter_id=${encodeURIComponent(props.shooter)}` : ""}`);
  const [session, setSession] = useState<string | null>(null);
  const [match, setMatch] = useState<string | null>(null);
  const [round, setRound] = useState<string | null>(null);
  const matches = useLoad<{ matches: MatchRow[] }>(session ? `/api/history/sessions/${session}/matches` : null);
  const rounds = useLoad<{ rounds: RoundRow[] }>(match ? `/api/history/matches/${match}/rounds` : null);
  const list = sessions.value?.sessions ?? [];
  return (
    <div class="split">
      <section>
        <Failure error={sessions.error} />
        {sessions.value && list.length === 0 && <p class="muted">{t("history.noSessions")}</p>}
        <ul class="list">
          {list.map((s) => (
            <li key={s.id}>
              <button class={`row-button ${session === s.id ? "on" : ""}`} aria-expanded={session === s.id} onClick={() => { setSession(session === s.id ? null : s.id); setMatch(null); setRound(null); }}>
                <span class="grow">{s.shooter_name ?? "—"} · {formatDate(s.started_at)}</span>
                <span class="muted">{t("history.sessionCounts", { m: s.match_count, s: s.total_shots })}</span>
              </button>
              {session === s.id && (
                <ul class="list nested">
                  <Failure error={matches.error} />
                  {(matches.value?.matches ?? []).map((m) => (
                    <li key={m.id}>
                      <button class={`row-button ${match === m.id ? "on" : ""}`} aria-expanded={match === m.id} onClick={() => { setMatch(match === m.id ? null : m.id); setRound(null); }}>
                        <span class="grow">{gameName(m.game_type)} · {formatDate(m.created_at)}</span>
                        <span>{m.final_score ?? "—"} {m.final_time_cs !== null ? `· ${formatCentiseconds(m.final_time_cs)}` : ""}</span>
                      </button>
                      {match === m.id && (
                        <ul class="list nested">
                          <Failure error={rounds.error} />
                          {(rounds.value?.rounds ?? []).map((r) => (
                            <li key={r.id}>
                              <button class={`row-button ${round === r.id ? "on" : ""}`} aria-pressed={round === r.id} onClick={() => setRound(r.id)}>
                                <span class="grow">{t("training.round", { n: r.round_number, of: m.nb_rounds })}</span>
                                <span>{t("history.roundCounts", { n: r.shot_count, total: r.total_score })}</span>
                              </button>
                            </li>
                          ))}
                        </ul>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      </section>
      <section>{round ? <RoundShots round={round} shooter={list.find((s) => s.id === session)?.shooter_id ?? null} /> : <p class="muted">{t("history.pickRound")}</p>}</section>
    </div>
  );
}

// A path needs the spot at two places at least.
const hasPath = (frames: FrameRow[] | undefined) => !!frames && frames.some((f) => f.x !== frames[0].x || f.y !== frames[0].y);

function RoundShots(props: { round: string; shooter: string | null }) {
  const shots = useLoad<{ shots: ShotRow[] }>(`/api/history/rounds/${props.round}/shots?include_frames=true`);
  const [picked, setPicked] = useState<number | null>(null);
  const list = shots.value?.shots ?? [];
  // Each shot against the target it was scored on; shots stored before that was kept, against today's.
  const against = (s: ShotRow | undefined) => s?.target ?? target.value;
  const rel = (x: number, y: number, config: TargetConfig | null | undefined) => (config ? relative({ x, y }, config) : { x: 0, y: 0 });
  const at = (s: ShotRow) => rel(s.x, s.y, against(s));
  const position = positionOf(props.shooter);
  const hit = (s: ShotRow) => isHit(at(s), position);
  const marks: Mark[] = list.map((s, i) => ({ at: at(s), label: String(i + 1), tone: picked === i ? "last" : "normal" }));
  const config = picked !== null ? against(list[picked]) : null;
  const frames = picked !== null && hasPath(list[picked]?.frames) ? list[picked].frames! : [];
  return (
    <div>
      <Failure error={shots.error} />
      <TargetView marks={marks} label={t("history.roundTarget")}>
        {frames.length > 0 && config && (
          <g class="path">
            <polyline points={frames.map((f) => { const p = rel(f.x, f.y, config); return `${(p.x * 100).toFixed(1)},${(p.y * 100).toFixed(1)}`; }).join(" ")} />
            {frames.map((f, i) => {
              const p = rel(f.x, f.y, config);
              return <circle key={i} cx={p.x * 100} cy={p.y * 100} r={f.frame_index === list[picked!].best_frame_index ? 2.5 : 1.5} />;
            })}
          </g>
        )}
      </TargetView>
      <table class="series">
        <thead>
          <tr>
            <th scope="col">{t("live.shot")}</th>
            <th scope="col">{t("live.score")}</th>
            <th scope="col">{t("live.result")}</th>
            <th scope="col">{t("history.frames")}</th>
          </tr>
        </thead>
        <tbody>
          {list.map((s, i) => (
            <tr key={s.id}>
              <td>
                {hasPath(s.frames) ? (
                  <button aria-pressed={picked === i} onClick={() => setPicked(i)} aria-label={t("history.showPath", { n: i + 1 })}>
                    {i + 1}
                  </button>
                ) : (
                  <span title={t("history.onePoint")}>{i + 1}</span>
                )}
              </td>
              <td class="score">{s.points}</td>
              <td>{hit(s) ? t("live.hit") : t("live.miss")}</td>
              <td>{s.frames?.length ?? 0}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {list.length > 0 && (
        <p data-testid="history-hits">{t("history.hits", { position: t(`position.${position}`).toLowerCase(), n: list.filter(hit).length, of: list.length })}</p>
      )}
      {list.length > 0 && !list.some((s) => hasPath(s.frames)) && <p class="muted">{t("history.onePoint")}</p>}
      {picked !== null && frames.length > 0 && <p class="muted">{t("history.path", { n: frames.length, best: list[picked].best_frame_index + 1 })}</p>}
    </div>
  );
}

// Mean distance of a match's shots from their centre, in mm on the card: how tight the group is.
function groupSize(d: MatchDetails): number | null {
  const all = d.rounds.flatMap((r) => r.shots);
  if (all.length < 2) return null;
  const cx = all.reduce((a, s) => a + s.x, 0) / all.length;
  const cy = all.reduce((a, s) => a + s.y, 0) / all.length;
  const px = all.reduce((a, s) => a + Math.hypot(s.x - cx, s.y - cy), 0) / all.length;
  return target.value ? pxToMm(px, target.value) : null;
}

function Progress(props: { shooter: string }) {
  const history = useLoad<{ matches: HistoryEntry[] }>(`/api/shooter/${encodeURIComponent(props.shooter)}/matches?limit=30`);
  const [groups, setGroups] = useState<Record<string, number | null>>({});
  const finished = (history.value?.matches ?? []).filter((m) => m.status === "finished").reverse();
  useEffect(() => {
    let live = true;
    (async () => {
      const out: Record<string, number | null> = {};
      for (const m of finished.slice(-20)) out[m.id] = await getJson<MatchDetails>(`/api/matches/${m.id}`).then(groupSize, () => null);
      if (live) setGroups(out);
    })();
    return () => {
      live = false;
    };
  }, [history.value]);
  if (history.error) return <Failure error={history.error} />;
  if (history.value && finished.length === 0) return <p class="muted">{t("history.noMatches")}</p>;
  const scores = finished.map((m) => m.final_score ?? 0);
  const sizes = finished.map((m) => groups[m.id] ?? null);
  return (
    <div>
      <Chart title={t("history.chartScore")} values={scores} color="#ffc107" />
      <Chart title={t("history.chartGroup")} values={sizes} color="#42a5f5" digits={1} />
      <p class="muted">{t("history.chartNote", { n: finished.length })}</p>
    </div>
  );
}

function Chart(props: { title: string; values: (number | null)[]; color: string; digits?: number }) {
  const W = 600, H = 180, P = 28;
  const known = props.values.filter((v): v is number => v !== null);
  if (known.length === 0) return null;
  const max = Math.max(...known, 1), min = Math.min(...known, 0);
  const x = (i: number) => P + (props.values.length < 2 ? (W - 2 * P) / 2 : (i * (W - 2 * P)) / (props.values.length - 1));
  const y = (v: number) => H - P - ((v - min) / (max - min || 1)) * (H - 2 * P);
  const points = props.values.map((v, i) => (v === null ? null : `${x(i).toFixed(1)},${y(v).toFixed(1)}`)).filter(Boolean).join(" ");
  return (
    <figure class="chart">
      <figcaption>{props.title}</figcaption>
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label={`${props.title}: ${known.map((v) => formatNumber(v, props.digits ?? 0)).join(", ")}`}>
        <line x1={P} y1={H - P} x2={W - P} y2={H - P} class="axis" />
        <text x={4} y={y(max) + 4} class="tick">{formatNumber(max, props.digits ?? 0)}</text>
        <text x={4} y={y(min) + 4} class="tick">{formatNumber(min, props.digits ?? 0)}</text>
        <polyline points={points} fill="none" stroke={props.color} stroke-width={2.5} />
        {props.values.map((v, i) => (v === null ? null : <circle key={i} cx={x(i)} cy={y(v)} r={4} fill={props.color} />))}
      </svg>
    </figure>
  );
}

function Leaderboards() {
  const [game, setGame] = useState<string>("max_points_shots");
  const [period, setPeriod] = useState("week");
  const [rounds, setRounds] = useState(1);
  // Like with like: a board holds the matches of one game and one number of rounds.
  const local = useLoad<{ leaderboard: { shooter_id: string; best_score?: number; best_time?: number }[] }>(`/api/leaderboard/${game}?nb_rounds=${rounds}&limit=10`);
  const online = useLoad<{ entries?: OnlineEntry[] }>(`/api/leaderboards/${game}/${period}?limit=10`);
  const ranked = GAME_TYPES.filter((g) => g !== "warm_up");
  return (
    <div>
      <div class="row">
        <label>
          {t("training.game")}
          <select value={game} onChange={(e) => setGame((e.target as HTMLSelectElement).value)}>
            {ranked.map((g) => <option key={g} value={g}>{gameName(g)}</option>)}
          </select>
        </label>
        <label>
          {t("training.rounds")}
          <input type="number" min={1} max={10} value={rounds} onInput={(e) => setRounds(Math.max(1, Math.min(10, Number((e.target as HTMLInputElement).value) || 1)))} />
        </label>
        <label>
          {t("history.period")}
          <select value={period} onChange={(e) => setPeriod((e.target as HTMLSelectElement).value)}>
            {["today", "week", "alltime"].map((p) => <option key={p} value={p}>{t(`history.period.${p}` as "history.period.today")}</option>)}
          </select>
        </label>
      </div>
      <div class="split">
        <section>
          <h2>{t("history.localBoard")}</h2>
          <Failure error={local.error} />
          <ol class="list">
            {(local.value?.leaderboard ?? []).map((e, i) => (
              <li key={e.shooter_id}>
                <span class="rank" aria-label={t("history.rank", { n: i + 1 })}>
                  {i + 1}
                </span>
                <span class="grow">{profileName(e.shooter_id)}</span>
                <strong>{e.best_time !== undefined ? formatCentiseconds(e.best_time) : e.best_score}</strong>
              </li>
            ))}
          </ol>
          {local.value && local.value.leaderboard.length === 0 && <p class="muted">{t("history.emptyBoard")}</p>}
        </section>
        <section>
          <h2>{t("history.onlineBoard")}</h2>
          <Failure error={online.error} />
          <OnlineList value={online.value} />
        </section>
      </div>
    </div>
  );
}

// The online service's answers as the backend passes them on: a board of entries, and the day's challenge.
interface OnlineEntry {
  rank: number;
  user_id?: string;
  username?: string;
  best_score?: number;
  best_time?: number;
  achieved_at?: string;
}

function OnlineList(props: { value: { entries?: OnlineEntry[] } | null }) {
  const list = props.value?.entries ?? [];
  if (props.value && list.length === 0) return <p class="muted">{t("history.emptyBoard")}</p>;
  return (
    <ol class="list board" data-testid="online-board">
      {list.map((e) => (
        <li key={e.user_id ?? e.rank} value={e.rank}>
          <span class="rank" aria-label={t("history.rank", { n: e.rank })}>
            {e.rank}
          </span>
          <span class="grow">
            {e.username ?? "—"}
            {e.achieved_at && <span class="muted"> · {formatDate(e.achieved_at)}</span>}
          </span>
          <strong>{e.best_time !== undefined ? formatCentiseconds(e.best_time) : e.best_score !== undefined ? t("history.points", { n: e.best_score }) : "—"}</strong>
        </li>
      ))}
    </ol>
  );
}

interface Challenge {
  id: string;
  game_type: string;
  nb_rounds?: number;
  date?: string;
}

function Challenges() {
  const today = useLoad<Challenge>("/api/challenges/today");
  const c = today.value;
  return (
    <section>
      <h2>{t("history.challenges")}</h2>
      <Failure error={today.error} />
      {c && (
        <ul class="list" data-testid="challenge">
          <li>
            <span class="grow">
              <strong>{gameName(c.game_type)}</strong>
              {c.nb_rounds !== undefined && <> — {t("rec.rounds", { n: c.nb_rounds })}</>}
              {c.date && <span class="muted"> · {c.date}</span>}
            </span>
            <span class="chip">{t("history.challenge")}</span>
          </li>
        </ul>
      )}
    </section>
  );
}
