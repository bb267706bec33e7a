// The backend's HTTP API: JSON answers in an envelope ({status: "ok" | "error", message, ...}) with HTTP 200 either way.

export interface Point {
  x: number;
  y: number;
}

export interface Shot {
  position: Point;
  score: number;
  timestamp: number;
  detected_position?: Point;
  is_adjusted?: boolean;
  normalized_position?: Point;
  setup?: boolean; // fired while the target was being placed: shown, never counted
}

export interface TargetConfig {
  center_x: number;
  center_y: number;
  outer_radius: number;
}

export interface Detection {
  mode: string;
  active: string;
  scene_too_bright: boolean;
  bright_area_px: number;
}

export interface Status {
  stats: { fps: number; frame_count: number; shot_count: number; last_shot_time: number | null };
  shots: Shot[];
  calibration_mode: boolean;
  rifle_calibration_mode?: boolean;
  resolution: { width: number; height: number } | null;
  target_config: TargetConfig;
  build_info: { env: string; date: string };
  ws_port?: number;
  detection?: Detection;
  storage?: StorageHealth;
}

// The shot storage: while not ok the shots wait in the backend for the database to take them again.
export interface StorageHealth {
  ok: boolean;
  reason: "disk_full" | "read_only" | "busy" | "io_error" | null;
  message: string | null;
  queued: number;
  overflowed: number;
}

export interface Envelope {
  status: string;
  message: string;
  [key: string]: unknown;
}

import { t, type Key } from "./i18n";

// The backend's refusals, by their text, in the page's own words.
const KNOWN: [string, Key][] = [
  ["No active match for recording", "err.noMatchRecording"],
  ["Max rounds reached or no active match", "err.noMatch"],
  ["No active match", "err.noMatch"],
  ["No active round", "err.noRound"],
  ["No active training session", "err.noSession"],
  ["Need at least 3 shots for analysis", "err.needThree"],
  ["No calibration shots", "err.noCalShots"],
  ["Cannot estimate target position", "err.noEstimate"],
  ["Failed to start recording", "err.recording"],
  ["No frame available for recording", "err.recording"],
  ["Recording not found", "err.recordingGone"],
  ["User not found", "err.noProfile"],
  ["Profil local non trouvé", "err.noProfile"],
  ["At least 2 player_ids required", "multi.needTwo"],
  ["Multi-player game requires at least 2 players", "multi.needTwo"],
  ["Email ou mot de passe incorrect", "err.credentials"],
  ["Session expirée", "err.sessionExpired"],
  ["The camera did not take the exposure setting", "exp.refused"],
  ["The camera offers no exposure settings", "exp.unsupported"],
];
// Routes whose refusals come from the online service.
const ONLINE = ["/api/leaderboards/", "/api/challenges/", "/api/auth/", "/api/profile/", "/link-cloud"];

// The text a shooter reads for a refusal of `path`; the backend's own text never reaches the page.
export function describeRefusal(path: string, backendText: string | null | undefined): string {
  const known = KNOWN.find(([text]) => (backendText ?? "").startsWith(text));
  if (known) return t(known[1]);
  return t(ONLINE.some((p) => path.includes(p)) ? "err.online" : "err.refused");
}

export class ApiError extends Error {
  constructor(
    readonly path: string,
    readonly backendText: string,
    message = describeRefusal(path, backendText),
  ) {
    super(message);
  }
}

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  const res = await fetch(path, init).catch(() => {
    throw new ApiError(path, "", t("err.network"));
  });
  // A backend without this route is an older or partial one: say so in words.
  if (res.status === 404) throw new ApiError(path, "", t("common.unavailable"));
  if (!res.ok) throw new ApiError(path, `HTTP ${res.status}`);
  return (await res.json()) as T;
}

export const getJson = <T>(path: string) => call<T>("GET", path);

// A request that fails (throws ApiError in the page's words) when the envelope says "error".
export async function send<T = Envelope>(method: string, path: string, body?: unknown): Promise<T> {
  const answer = await call<Envelope>(method, path, body);
  if (answer && answer.status === "error") throw new ApiError(path, answer.message);
  return answer as T;
}

export const post = <T = Envelope>(path: string, body?: unknown) => send<T>("POST", path, body ?? {});

export const fetchStatus = () => getJson<Status>("/api/status");
