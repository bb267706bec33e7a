// Reads the screens share: the profiles, the match status, and answers loaded once per view.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { ApiError, describeRefusal, getJson } from "./api";

export interface Profile {
  id: string;
  name: string;
  avatar_color: string;
  remote_user_id: string | null;
  cloud_email: string | null;
  has_cloud_link: boolean;
  created_at: string | null;
  is_biathlete: boolean;
  rifle_offset_x: number;
  rifle_offset_y: number;
  laser_cooldown_ms: number | null;
}

export const profiles = signal<Profile[] | null>(null);
export const profilesError = signal<string | null>(null);

export async function loadProfiles() {
  try {
    const answer = await getJson<{ users: Profile[] }>("/api/users");
    profiles.value = answer.users;
    profilesError.value = null;
  } catch (e) {
    profilesError.value = (e as Error).message;
  }
}

export const profileName = (id: string | null | undefined) => profiles.value?.find((p) => p.id === id)?.name ?? id ?? "—";

export interface MatchStatus {
  has_training_session: boolean;
  session_id: string | null;
  has_match: boolean;
  match_id: string | null;
  has_round: boolean;
  round_id: string | null;
  round_number: number;
  current_score: number;
  round_stats: RoundStats | null;
  is_multi_mode: boolean;
  multi_match_id: string | null;
}

export interface RoundStats {
  count: number;
  total_score: number;
  average_score: number;
  best_shot: number | null;
  worst_shot: number | null;
}

export const GAME_TYPES = ["max_points_shots", "max_points_time", "first_to_50", "warm_up"] as const;
export type GameType = (typeof GAME_TYPES)[number];

// A GET answer for a view: loading, its value, or the error in words. `reload` reads it again.
export function useLoad<T>(path: string | null, deps: unknown[] = []) {
  const [state, setState] = useState<{ value: T | null; error: string | null; loading: boolean }>({ value: null, error: null, loading: !!path });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!path) {
      setState({ value: null, error: null, loading: false });
      return;
    }
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    getJson<T & { status?: string; message?: string }>(path)
      .then((value) => {
        if (!live) return;
        if (value && value.status === "error") setState({ value: null, error: describeRefusal(path, value.message), loading: false });
        else setState({ value, error: null, loading: false });
      })
      .catch((e: ApiError) => live && setState({ value: null, error: e.message, loading: false }));
    return () => {
      live = false;
    };
  }, [path, tick, ...deps]);
  return { ...state, reload: () => setTick((n) => n + 1) };
}
