// The live state the screens read: restored from GET /api/status on load and on every reconnect, then kept
// current by the WebSocket events. The event port comes from the status answer.
import { batch, computed, signal } from "@preact/signals";
import { fetchStatus, getJson, post, type Detection, type Point, type Shot, type Status, type StorageHealth, type TargetConfig } from "./api";

export type Connection = "connecting" | "online" | "offline";

export interface MarkerStatus {
  markers_detected: number;
  target_type: string | null;
  zoom_status: string;
  estimated_center: Point | null;
  estimated_radius: number | null;
  marker_positions: Record<string, { x: number; y: number; size: number }>;
}

export interface BrightScene {
  at: number; // ms, Date.now()
  data: Record<string, unknown>;
}

export const connection = signal<Connection>("connecting");
export const status = signal<Status | null>(null);
export const shots = signal<Shot[]>([]);
// The shots of the series: those fired during target set-up are shown apart and never counted.
export const seriesShots = computed(() => shots.value.filter((s) => !s.setup));
export const setupShots = computed(() => shots.value.filter((s) => s.setup));
export const target = signal<TargetConfig | null>(null);
export const calibrationMode = signal(false);
export const storage = signal<StorageHealth | null>(null);
export const detection = signal<Detection | null>(null);
export const brightScene = signal<BrightScene | null>(null);
export const markers = signal<MarkerStatus | null>(null);
export const calibrationShots = signal<Point[]>([]);
export interface GamePlayer {
  player_id: string;
  score: number;
  final_time: number | null; // centiseconds
  active: boolean;
}

// The game in progress as the backend referees it (GET /api/game, then the "game_state" event): every screen and
// every device shows this one state and decides nothing of its own.
export interface GameState {
  state: "idle" | "running" | "round_over" | "hand_over" | "finished";
  game_type?: string;
  mode?: string;
  round_number?: number;
  nb_rounds?: number;
  shots_counted?: number;
  round_score?: number;
  match_score?: number;
  round_started_at?: number; // the backend's clock
  round_ended_at?: number | null;
  now?: number;
  time_left_s?: number;
  final_time?: number; // centiseconds
  players?: GamePlayer[];
  active_player?: string;
  winner_id?: string;
}

export const game = signal<GameState>({ state: "idle" });

// The backend's clock less the page's, in seconds, from the last game state or shot: the game's times are the
// backend's.
export let serverClockOffsetS = 0;
export const serverNowS = () => Date.now() / 1000 + serverClockOffsetS;

type Listener = (type: string, data: Record<string, unknown>) => void;
const listeners = new Set<Listener>();
// Screens that follow other events (calibration, training) listen here.
export function onEvent(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function applyGame(g: GameState) {
  if (typeof g.now === "number") serverClockOffsetS = g.now - Date.now() / 1000;
  game.value = g;
}

async function fetchGame() {
  try {
    applyGame(await getJson<GameState>("/api/game"));
  } catch {
    /* an older backend, or a lost one: the socket's reconnect reads it again */
  }
}

const sameShot = (a: Shot, b: Shot) =>
  a.timestamp === b.timestamp && a.position.x === b.position.x && a.position.y === b.position.y;

export function applyStatus(s: Status) {
  batch(() => {
    status.value = s;
    // The same series keeps its list, so a status read draws nothing again.
    const same = s.shots.length === shots.value.length && s.shots.every((shot, i) => sameShot(shot, shots.value[i]));
    if (!same) shots.value = s.shots;
    target.value = s.target_config;
    calibrationMode.value = s.calibration_mode;
    storage.value = s.storage ?? null;
    detection.value = s.detection ?? null;
    if (!s.detection?.scene_too_bright) brightScene.value = null;
  });
}

// The marker status streams with every 5th frame; a few updates a second are all a reader can follow.
const MARKER_REFRESH_MS = 250;
let markersShownAt = 0;
let pendingMarkers: MarkerStatus | null = null;
function showMarkers(m: MarkerStatus) {
  const now = performance.now();
  if (now - markersShownAt >= MARKER_REFRESH_MS) {
    markersShownAt = now;
    pendingMarkers = null;
    markers.value = m;
    return;
  }
  if (!pendingMarkers) window.setTimeout(() => pendingMarkers && showMarkers(pendingMarkers), MARKER_REFRESH_MS);
  pendingMarkers = m;
}

function handleEvent(type: string, data: Record<string, unknown>) {
  switch (type) {
    case "shot_detected": {
      const shot = data as unknown as Shot;
      // A shot may reach us both in the status answer and as an event around a reconnect.
      if (!shots.value.some((s) => sameShot(s, shot))) shots.value = [...shots.value, shot];
      if (game.value.state === "idle") serverClockOffsetS = shot.timestamp - Date.now() / 1000;
      break;
    }
    case "game_state":
      applyGame(data as unknown as GameState);
      break;
    case "clear":
      shots.value = [];
      break;
    case "aruco_status":
      showMarkers(data as unknown as MarkerStatus);
      break;
    case "storage_error":
      storage.value = data as unknown as StorageHealth;
      break;
    case "scene_too_bright":
      brightScene.value = { at: Date.now(), data };
      break;
    case "calibration_shot":
      calibrationShots.value = [...calibrationShots.value, data.position as Point];
      break;
    case "calibration_shots_cleared":
      calibrationShots.value = [];
      break;
    case "calibration_shot_removed":
      calibrationShots.value = calibrationShots.value.slice(0, data.count as number);
      break;
  }
  for (const listener of listeners) listener(type, data);
}

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000];
let attempt = 0;
let socket: WebSocket | null = null;
let retryTimer: number | undefined;

function scheduleRetry() {
  connection.value = "offline";
  const delay = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
  attempt++;
  window.clearTimeout(retryTimer);
  retryTimer = window.setTimeout(connect, delay);
}

// Re-reads the status (after an action whose effect comes only through the answer, such as a target move).
export async function refresh() {
  try {
    applyStatus(await fetchStatus());
  } catch {
    /* the socket's own reconnect notices a lost backend */
  }
  await fetchGame();
}

async function connect() {
  if (connection.value !== "online") connection.value = attempt === 0 ? "connecting" : "offline";
  let s: Status;
  try {
    s = await fetchStatus();
  } catch {
    scheduleRetry();
    return;
  }
  applyStatus(s);
  await fetchGame();
  const port = s.ws_port ?? 5003;
  const host = location.hostname.includes(":") ? `[${location.hostname}]` : location.hostname;
  const ws = new WebSocket(`ws://${host}:${port}/`);
  socket = ws;
  ws.onopen = async () => {
    attempt = 0;
    connection.value = "online";
    // Events queued between the status read and the socket's opening are lost to us: read the state again.
    await refresh();
  };
  ws.onmessage = (m) => {
    try {
      const event = JSON.parse(m.data as string) as { type: string; data: Record<string, unknown> };
      handleEvent(event.type, event.data ?? {});
    } catch {
      /* not an event */
    }
  };
  ws.onclose = () => {
    if (socket === ws) {
      socket = null;
      scheduleRetry();
    }
  };
}

export function startLive() {
  connect();
  // A status poll keeps the rate, the detection health and the marker status fresh between events.
  window.setInterval(() => {
    if (connection.value === "online" && document.visibilityState === "visible") refresh();
  }, 2000);
}

// A game counts no shot fired during target set-up or zeroing: starting one ends them.
export async function leaveSetUp() {
  const s = await fetchStatus();
  if (s.rifle_calibration_mode) await post("/api/rifle/calibration/stop");
  else if (s.calibration_mode) await post("/api/calibrate");
}
