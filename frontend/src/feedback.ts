// What a shooter hears after each shot, when this device has it switched on: a short tone (a low, longer one for a
// miss) and the score spoken in the page's language.
import { lang, t } from "./i18n";

let audio: AudioContext | null = null;

// Browsers start audio only from a gesture: the switch that turns feedback on is one.
export function wakeAudio() {
  try {
    audio ??= new AudioContext();
    if (audio.state === "suspended") audio.resume().catch(() => undefined);
  } catch {
    audio = null;
  }
}

function tone(hit: boolean) {
  if (!audio) return;
  const start = audio.currentTime;
  const length = hit ? 0.12 : 0.35;
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  osc.frequency.value = hit ? 1200 : 300;
  gain.gain.setValueAtTime(0.25, start);
  gain.gain.exponentialRampToValueAtTime(0.001, start + length);
  osc.connect(gain).connect(audio.destination);
  osc.start(start);
  osc.stop(start + length);
}

export const canSpeak = () => typeof window.speechSynthesis !== "undefined" && typeof window.SpeechSynthesisUtterance !== "undefined";

export function announce(score: number, hit: boolean) {
  tone(hit);
  if (!canSpeak()) return;
  const spoken = new SpeechSynthesisUtterance(t(hit ? "feedback.hit" : "feedback.miss", { score }));
  spoken.lang = lang.value === "fr" ? "fr-FR" : "en-GB";
  // A new shot matters more than the end of the last score.
  speechSynthesis.cancel();
  speechSynthesis.speak(spoken);
}
