// Choosing one shooter among the local profiles.
import { useEffect } from "preact/hooks";
import { loadProfiles, profiles, profilesError } from "../data";
import { t } from "../i18n";

export function ProfilePicker(props: { value: string; onChange: (id: string) => void; label?: string; allowAll?: boolean }) {
  useEffect(() => {
    if (!profiles.value) loadProfiles();
  }, []);
  const list = profiles.value ?? [];
  if (profilesError.value) return <p class="error">{t("common.error", { message: profilesError.value })}</p>;
  if (profiles.value && list.length === 0 && !props.allowAll)
    return (
      <p class="muted">
        {t("profiles.none")} <a href="#/profiles">{t("profiles.create")}</a>
      </p>
    );
  return (
    <label>
      {props.label ?? t("common.shooter")}
      <select value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{props.allowAll ? t("common.everyone") : t("common.choose")}</option>
        {list.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </label>
  );
}
