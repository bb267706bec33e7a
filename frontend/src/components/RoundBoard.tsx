// The current round as a shooter follows it: the target with the round's shots, the rule's progress and the score.
import { shots } from "../live";
import { TargetView } from "./TargetView";
import { shotMarks } from "../screens/Live";
import { t } from "../i18n";

export function RoundBoard(props: { progress: string; title: string; score?: number }) {
  const points = props.score ?? shots.value.reduce((a, s) => a + s.score, 0);
  return (
    <div class="round-board">
      <div>
        <h2>{props.title}</h2>
        <p class="big-figure" data-testid="round-score">
          {points} <span class="muted">{t("live.score").toLowerCase()}</span>
        </p>
        <p class="chip" data-testid="round-progress">{props.progress}</p>
      </div>
      <TargetView marks={shotMarks()} />
    </div>
  );
}
