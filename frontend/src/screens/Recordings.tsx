// Round videos: the switch, recording the round in progress, the list of recorded matches, their rounds to watch
// and download, and their deletion.
import { useState } from "preact/hooks";
import { post, send } from "../api";
import { useLoad } from "../data";
import { gameName } from "../games";
import { formatDate, t } from "../i18n";
import { useAction } from "../components/Action";
import { Confirm } from "./Profiles";
import { RoundPlayer, roundsUrl, type RecordedRounds } from "../components/RoundPlayer";

interface RecStatus { enabled: boolean; is_recording: boolean; current_match_id: string | null; current_round_number: number | null; frame_count: number; detections_count: number; codec: string | null; bytes_per_second: number | null; free_disk_mb: number | null; min_free_disk_mb: number }
interface Recording { match_id: string; game_type: string | null; started_at: string | null; ended_at: string | null; total_rounds: number; interrupted: boolean }

export function Recordings() {
  const status = useLoad<RecStatus>("/api/recording/status");
  const list = useLoad<{ recordings: Recording[] }>("/api/recordings");
  const [deleting, setDeleting] = useState<Recording | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const act = useAction(async (step: () => Promise<unknown>) => {
    setNote(null);
    await step();
    status.reload();
    list.reload();
  });
  const s = status.value;
  return (
    <div>
      <h1>{t("nav.recordings")}</h1>
      {status.error && <p class="error">{t("common.error", { message: status.error })}</p>}
      {s && (
        <section class="card">
          <button role="switch" aria-checked={s.enabled} class={`switch ${s.enabled ? "on" : ""}`} onClick={() => act.run(() => post(s.enabled ? "/api/recording/disable" : "/api/recording/enable"))}>
            <span class="knob" aria-hidden="true" />
            {t("rec.switch")}
          </button>
          <p data-testid="rec-state">
            {s.is_recording ? t("rec.recording", { n: s.current_round_number ?? 1, frames: s.frame_count }) : t("rec.idle")}
          </p>
          {s.is_recording && s.bytes_per_second !== null && (
            <p data-testid="rec-rate">{t("rec.rate", { rate: (s.bytes_per_second / 1e6).toFixed(1), codec: s.codec ?? "" })}</p>
          )}
          {s.free_disk_mb !== null && (
            <p data-testid="rec-free">
              {t("rec.free", { free: (s.free_disk_mb / 1024).toFixed(1), min: (s.min_free_disk_mb / 1024).toFixed(1) })}
            </p>
          )}
          <div class="actions">
            <button
              onClick={() =>
                act.run(async () => {
                  const a = await post<{ status: string; message: string; started?: boolean; round_number?: number }>("/api/recording/start-round");
                  setNote(a.started ? t("rec.started", { n: a.round_number ?? 1 }) : t("rec.notEnabled"));
                })
              }
              disabled={!s.enabled || s.is_recording || act.busy}
            >
              {t("rec.startRound")}
            </button>
          </div>
          {note && <p role="status">{note}</p>}
          <p class="muted">{t("rec.help")}</p>
        </section>
      )}
      {act.error}
      <h2>{t("rec.list")}</h2>
      {list.error && <p class="error">{t("common.error", { message: list.error })}</p>}
      {list.value && list.value.recordings.length === 0 && <p class="muted">{t("rec.none")}</p>}
      <ul class="list">
        {(list.value?.recordings ?? []).map((r) => (
          <li key={r.match_id}>
            <span class="grow">
              {r.game_type ? gameName(r.game_type) : "—"} · {formatDate(r.started_at)} · {t("rec.rounds", { n: r.total_rounds })}
              {r.interrupted && <> · <span class="error" data-testid="rec-interrupted">{t("rec.interrupted")}</span></>}
            </span>
            <button onClick={() => setOpen(open === r.match_id ? null : r.match_id)} aria-expanded={open === r.match_id}
              aria-label={t("rec.watch", { date: formatDate(r.started_at) })}>
              {t("rec.watchShort")}
            </button>
            <button class="danger" onClick={() => setDeleting(r)} aria-label={t("rec.delete", { date: formatDate(r.started_at) })}>
              {t("common.delete")}
            </button>
            {open === r.match_id && <Rounds matchId={r.match_id} />}
          </li>
        ))}
      </ul>
      {deleting && (
        <Confirm
          text={t("rec.confirmDelete", { date: formatDate(deleting.started_at) })}
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            act.run(async () => {
              setDeleting(null);
              if (open === deleting.match_id) setOpen(null);
              await send("DELETE", `/api/recordings/${encodeURIComponent(deleting.match_id)}`);
            })
          }
        />
      )}
    </div>
  );
}

// The rounds of one recording, each to play here or download as recorded.
function Rounds({ matchId }: { matchId: string }) {
  const rounds = useLoad<RecordedRounds>(roundsUrl(matchId));
  const [playing, setPlaying] = useState<number | null>(null);
  const round = rounds.value?.rounds.find((r) => r.round_number === playing);
  return (
    <div class="rounds">
      {rounds.error && <p class="error">{t("common.error", { message: rounds.error })}</p>}
      {rounds.value && rounds.value.rounds.length === 0 && <p class="muted">{t("rec.noRounds")}</p>}
      <div class="actions">
        {(rounds.value?.rounds ?? []).map((r) => (
          <button key={r.round_number} class={playing === r.round_number ? "primary" : ""} onClick={() => setPlaying(r.round_number)}>
            {t("rec.play", { n: r.round_number, shots: r.detections.length })}
          </button>
        ))}
      </div>
      {round && <RoundPlayer key={round.round_number} matchId={matchId} round={round} onClose={() => setPlaying(null)} />}
    </div>
  );
}
