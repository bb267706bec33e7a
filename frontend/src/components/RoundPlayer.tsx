// A recorded round played back, with each shot marked on the frames it was found on and listed to seek to it.
// A round seen for the first time plays while the backend makes its video, from a stream a player cannot seek in;
// once the video is made the player goes over to it where it stood, and seeks from then on.
import { useEffect, useRef, useState } from "preact/hooks";
import { getJson } from "../api";
import { formatSeconds, t } from "../i18n";

export interface RoundDetection { frame_number: number; timestamp: number; position: { x: number; y: number }; score: number }
export interface RecordedRound {
  round_number: number;
  fps: number;
  width: number | null;
  height: number | null;
  total_frames: number | null;
  detections: RoundDetection[];
  video: { ready: boolean; error: string | null };
}
export interface RecordedRounds { match_id: string; rounds: RecordedRound[] }

export const roundsUrl = (matchId: string) => `/api/recordings/${encodeURIComponent(matchId)}/rounds`;
const roundUrl = (matchId: string, n: number, what: "play" | "download") => `${roundsUrl(matchId)}/${n}/${what}`;

// A shot is reported on the frame that ended its pulse: the detection counts the frames written, that one included.
export const shotTime = (d: RoundDetection, fps: number) => Math.max(d.frame_number - 1, 0) / fps;
// How long a shot stays marked as the one being seen, either side of its frame.
const MARK_SECONDS = 0.3;
const READY_POLL_MS = 1000;

export function RoundPlayer({ matchId, round, onClose }: { matchId: string; round: RecordedRound; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [now, setNow] = useState(0);
  const [problem, setProblem] = useState<string | null>(null);
  const [seekable, setSeekable] = useState(round.video.ready);
  const [src, setSrc] = useState(roundUrl(matchId, round.round_number, "play"));
  // Where to stand once the made video is loaded, and whether to go on playing.
  const resume = useRef<{ at: number; play: boolean } | null>(null);
  const width = round.width ?? 640;
  const height = round.height ?? 360;
  const shots = round.detections.map((d, i) => ({ ...d, n: i + 1, at: shotTime(d, round.fps) }));

  // The marks follow the picture frame by frame while it plays, not only at the player's few time updates a second.
  useEffect(() => {
    let frame = 0;
    const follow = () => {
      if (video.current) setNow(video.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, []);

  // Until the video is made: asked every second, then taken over.
  useEffect(() => {
    if (seekable) return;
    let live = true;
    const timer = setInterval(async () => {
      const answer = await getJson<RecordedRounds & { status?: string }>(roundsUrl(matchId)).catch(() => null);
      const again = answer?.rounds?.find((r) => r.round_number === round.round_number);
      if (!live || !again?.video.ready) return;
      clearInterval(timer);
      const v = video.current;
      resume.current = { at: resume.current?.at ?? v?.currentTime ?? 0, play: !!v && (!v.paused || v.played.length === 0) };
      setSeekable(true);
      setSrc(`${roundUrl(matchId, round.round_number, "play")}?made=1`);
    }, READY_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [seekable]);

  const loaded = () => {
    const v = video.current;
    const to = resume.current;
    if (!v || !to) return;
    resume.current = null;
    v.currentTime = to.at;
    setNow(to.at);
    if (to.play) void v.play().catch(() => {});
  };

  // Why the video stopped, in words: the backend keeps the reason of a failed preparation with the round.
  const explain = async () => {
    try {
      const answer = await getJson<RecordedRounds & { status?: string }>(roundsUrl(matchId));
      const again = answer.status === "error" ? undefined : answer.rounds.find((r) => r.round_number === round.round_number);
      setProblem(!again ? t("err.recordingGone") : again.video.error ? t("rec.videoDamaged") : t("rec.videoFailed"));
    } catch (e) {
      setProblem((e as Error).message);
    }
  };

  const seek = (at: number) => {
    const v = video.current;
    if (!v) return;
    if (!seekable) {
      resume.current = { at, play: !v.paused };
      return;
    }
    v.currentTime = at;
    setNow(at);
  };

  return (
    <section class="card player" aria-label={t("rec.playerOf", { n: round.round_number })}>
      <h3>{t("rec.round", { n: round.round_number })}</h3>
      <div class="player-frame" style={{ aspectRatio: `${width} / ${height}` }}>
        <video
          ref={video}
          src={src}
          controls
          autoPlay
          muted
          playsInline
          preload="auto"
          data-testid="round-video"
          onError={explain}
          onLoadedMetadata={loaded}
        />
        <svg class="player-marks" viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
          {shots
            .filter((s) => s.at <= now + MARK_SECONDS)
            .map((s) => {
              const seen = Math.abs(now - s.at) <= MARK_SECONDS;
              return (
                <g key={s.n} class={seen ? "mark seen" : "mark"} data-shot={s.n}>
                  <circle cx={s.position.x} cy={s.position.y} r={seen ? 14 : 5} />
                  {seen && (
                    <text x={s.position.x + 18} y={s.position.y - 12}>
                      {t("rec.markLabel", { n: s.n, score: s.score })}
                    </text>
                  )}
                </g>
              );
            })}
        </svg>
      </div>
      {problem && <p class="error" role="alert">{problem}</p>}
      {!seekable && !problem && <p class="muted" role="status">{t("rec.preparing")}</p>}
      {shots.length === 0 ? (
        <p class="muted">{t("rec.noShots")}</p>
      ) : (
        <ol class="list shot-seek">
          {shots.map((s) => (
            <li key={s.n}>
              <button class={Math.abs(now - s.at) <= MARK_SECONDS ? "on" : ""} onClick={() => seek(s.at)}>
                {t("rec.shotAt", { n: s.n, score: s.score, time: formatSeconds(s.at, 2) })}
              </button>
            </li>
          ))}
        </ol>
      )}
      <div class="actions">
        <a class="button" href={roundUrl(matchId, round.round_number, "download")} download>
          {t("rec.download")}
        </a>
        <button onClick={onClose}>{t("common.close")}</button>
      </div>
    </section>
  );
}
