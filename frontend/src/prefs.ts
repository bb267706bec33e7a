// What this browser keeps for its shooters: each profile's shooting position, and whether this device speaks.
import { signal } from "@preact/signals";
import type { Position } from "./geometry";

const read = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const write = (key: string, value: string) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* private mode: kept for this page only */
  }
};

// Bumped on every change so that the screens reading a position draw again.
const positions = signal(0);
const POSITION_KEY = "quelzo.position.";
// A page without a known shooter uses this device's own choice.
export function positionOf(profileId: string | null | undefined): Position {
  void positions.value;
  return read(POSITION_KEY + (profileId ?? "")) === "standing" ? "standing" : "prone";
}
export function setPosition(profileId: string | null | undefined, p: Position) {
  write(POSITION_KEY + (profileId ?? ""), p);
  positions.value++;
}

export const feedbackOn = signal(read("quelzo.feedback") === "on");
export function setFeedbackOn(on: boolean) {
  write("quelzo.feedback", on ? "on" : "off");
  feedbackOn.value = on;
}
