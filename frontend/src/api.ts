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
  resolution: { width: number; height: number } | null;
  target_config: TargetConfig;
  build_info: { env: string; date: string };
  ws_port?: number;
  detection?: Detection;
}

export interface Envelope {
  status: string;
  message: string;
  [key: string]: unknown;
}

import { t } from "./i18n";

export class ApiError extends Error {}

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  const res = await fetch(path, init);
  // A backend without this route is an older or partial one: say so in words.
  if (res.status === 404) throw new ApiError(t("common.unavailable"));
  if (!res.ok) throw new ApiError(`HTTP ${res.status}`);
  return (await res.json()) as T;
}

export const getJson = <T>(path: string) => call<T>("GET", path);

// A request that fails (throws ApiError with the backend's message) when the envelope says "error".
export async function send<T = Envelope>(method: string, path: string, body?: unknown): Promise<T> {
  const answer = await call<Envelope>(method, path, body);
  if (answer && answer.status === "error") throw new ApiError(answer.message);
  return answer as T;
}

export const post = <T = Envelope>(path: string, body?: unknown) => send<T>("POST", path, body ?? {});

export const fetchStatus = () => getJson<Status>("/api/status");
