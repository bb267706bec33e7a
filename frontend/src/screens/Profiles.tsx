// The local shooter profiles: create, edit, delete with confirmation, and the link to the online account (password
// or browser sign-in), its activation and its removal.
import { useEffect, useRef, useState } from "preact/hooks";
import { describeRefusal, getJson, post, send } from "../api";
import { loadProfiles, profiles, profilesError, type Profile } from "../data";
import { formatSeconds, t } from "../i18n";
import { mmToPx, pxToMm } from "../geometry";
import { target } from "../live";
import { offsetText } from "../components/ShooterDisplay";
import { useAction } from "../components/Action";

interface AuthStatus {
  connected: boolean;
  has_cloud_link: boolean;
  email: string | null;
  error: string | null;
  active_profile_id?: string | null;
  backend_configured?: boolean;
}

interface Credentials {
  remote_user_id: string;
  email: string;
  access_token: string;
}

export function Profiles() {
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [linking, setLinking] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Profile | null>(null);
  const readAuth = () => getJson<AuthStatus>("/api/auth/status").then(setAuth, () => setAuth(null));
  useEffect(() => {
    loadProfiles();
    readAuth();
  }, []);
  const act = useAction(async (step: () => Promise<unknown>) => {
    await step();
    await loadProfiles();
    await readAuth();
  });
  const list = profiles.value ?? [];
  return (
    <div>
      <h1>{t("nav.profiles")}</h1>
      {profilesError.value && <p class="error">{t("common.error", { message: profilesError.value })}</p>}
      <CreateForm onCreate={(body) => act.run(() => send("POST", "/api/users", body))} />
      {profiles.value && list.length === 0 && <p class="muted">{t("profiles.none")}</p>}
      <div class="cards">
        {list.map((p) => (
          <article class="card" key={p.id} data-profile={p.name}>
            <h3>
              <span class="dot" style={{ background: p.avatar_color }} aria-hidden="true" /> {p.name}
            </h3>
            <p class="muted">
              {p.is_biathlete ? t("profiles.biathlete") : t("profiles.notBiathlete")}
              <br />
              {target.value && (p.rifle_offset_x !== 0 || p.rifle_offset_y !== 0)
                ? t("profiles.offsets", { offset: offsetText(pxToMm(p.rifle_offset_x, target.value), pxToMm(p.rifle_offset_y, target.value)) })
                : t("profiles.noOffset")}
              <br />
              {p.laser_cooldown_ms === null ? t("profiles.cooldownDefault") : t("profiles.cooldown", { s: formatSeconds(p.laser_cooldown_ms / 1000, 2) })}
            </p>
            <p data-testid="cloud-state">
              {p.has_cloud_link ? t("profiles.linked", { email: p.cloud_email ?? "" }) : t("profiles.notLinked")}
              {auth?.active_profile_id === p.id && (auth.connected ? ` — ${t("profiles.activeOnline")}` : ` — ${t("profiles.activeOffline", { error: auth.error ? describeRefusal("/api/auth/status", auth.error) : "" })}`)}
            </p>
            {editing === p.id ? (
              <EditForm
                profile={p}
                onCancel={() => setEditing(null)}
                onSave={(body) =>
                  act.run(async () => {
                    await send("PUT", `/api/users/${encodeURIComponent(p.id)}`, body);
                    setEditing(null);
                  })
                }
              />
            ) : (
              <div class="actions">
                <button onClick={() => setEditing(p.id)}>{t("profiles.edit", { name: p.name })}</button>
                {p.has_cloud_link ? (
                  <>
                    <button onClick={() => act.run(() => post("/api/profile/activate", { profile_id: p.id }))}>{t("profiles.activate")}</button>
                    <button onClick={() => act.run(() => post(`/api/users/${encodeURIComponent(p.id)}/unlink-cloud`))}>{t("profiles.unlink")}</button>
                  </>
                ) : (
                  <button onClick={() => setLinking(linking === p.id ? null : p.id)}>{t("profiles.link")}</button>
                )}
                <button class="danger" onClick={() => setDeleting(p)}>
                  {t("profiles.delete", { name: p.name })}
                </button>
              </div>
            )}
            {linking === p.id && !p.has_cloud_link && (
              <LinkForm
                onLinked={(c) =>
                  act.run(async () => {
                    await post(`/api/users/${encodeURIComponent(p.id)}/link-cloud`, {
                      remote_user_id: c.remote_user_id,
                      cloud_email: c.email,
                      access_token: c.access_token,
                    });
                    setLinking(null);
                  })
                }
              />
            )}
          </article>
        ))}
      </div>
      {act.error}
      {deleting && (
        <Confirm
          text={t("profiles.confirmDelete", { name: deleting.name })}
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            act.run(async () => {
              await send("DELETE", `/api/users/${encodeURIComponent(deleting.id)}`);
              setDeleting(null);
            })
          }
        />
      )}
    </div>
  );
}

function CreateForm(props: { onCreate: (body: { name: string; avatar_color: string; is_biathlete: boolean }) => void }) {
  const [name, setName] = useState("");
  const [color, setColor] = useState("#3B82F6");
  const [biathlete, setBiathlete] = useState(false);
  return (
    <form
      class="card row"
      onSubmit={(e) => {
        e.preventDefault();
        if (!name.trim()) return;
        props.onCreate({ name: name.trim(), avatar_color: color, is_biathlete: biathlete });
        setName("");
      }}
    >
      <label>
        {t("profiles.name")}
        <input value={name} required onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <label class="narrow">
        {t("profiles.color")}
        <input type="color" value={color} onInput={(e) => setColor((e.target as HTMLInputElement).value)} />
      </label>
      <label class="check">
        <input type="checkbox" checked={biathlete} onChange={(e) => setBiathlete((e.target as HTMLInputElement).checked)} />
        {t("profiles.biathlete")}
      </label>
      <button type="submit" class="primary">
        {t("profiles.create")}
      </button>
    </form>
  );
}

function EditForm(props: { profile: Profile; onSave: (body: Record<string, unknown>) => void; onCancel: () => void }) {
  const p = props.profile;
  const [name, setName] = useState(p.name);
  const [biathlete, setBiathlete] = useState(p.is_biathlete);
  // Offsets are kept in image pixels and shown in millimetres on the card, at the target's present size.
  const config = target.value;
  const mm = (px: number) => (config ? Number(pxToMm(px, config).toFixed(1)) : px);
  const px = (text: string) => {
    const v = Number(text.replace(",", ".")) || 0;
    return config ? mmToPx(v, config) : v;
  };
  const [x, setX] = useState(String(mm(p.rifle_offset_x)));
  const [y, setY] = useState(String(mm(p.rifle_offset_y)));
  const [cooldown, setCooldown] = useState(p.laser_cooldown_ms === null ? "" : String(p.laser_cooldown_ms / 1000));
  const value = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave({
          name,
          is_biathlete: biathlete,
          rifle_offset_x: px(x),
          rifle_offset_y: px(y),
          laser_cooldown_ms: cooldown.trim() === "" ? null : Math.max(0, Math.round(Number(cooldown.replace(",", ".")) * 1000)),
        });
      }}
    >
      <label>
        {t("profiles.name")}
        <input value={name} onInput={(e) => setName(value(e))} />
      </label>
      <label class="check">
        <input type="checkbox" checked={biathlete} onChange={(e) => setBiathlete((e.target as HTMLInputElement).checked)} />
        {t("profiles.biathlete")}
      </label>
      <div class="row">
        <label>
          {t("profiles.offsetX")}
          <input type="number" step="0.1" value={x} onInput={(e) => setX(value(e))} />
        </label>
        <label>
          {t("profiles.offsetY")}
          <input type="number" step="0.1" value={y} onInput={(e) => setY(value(e))} />
        </label>
        <label>
          {t("profiles.cooldownS")}
          <input type="number" min={0} step={0.05} value={cooldown} placeholder={t("profiles.default")} onInput={(e) => setCooldown(value(e))} />
        </label>
      </div>
      <div class="actions">
        <button type="submit" class="primary">
          {t("common.save")}
        </button>
        <button type="button" onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
      </div>
    </form>
  );
}

function LinkForm(props: { onLinked: (c: Credentials) => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [signInUrl, setSignInUrl] = useState<string | null>(null);
  const polling = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearInterval(polling.current), []);
  const login = async (e: Event) => {
    e.preventDefault();
    setMessage(null);
    try {
      const answer = await post<{ success: boolean; message: string; credentials?: Credentials }>("/api/rizizodad/login", { email, password });
      if (answer.success && answer.credentials) props.onLinked(answer.credentials);
      else setMessage(answer.message);
    } catch (err) {
      setMessage((err as Error).message);
    }
  };
  const browserSignIn = async () => {
    setMessage(null);
    try {
      const answer = await getJson<{ success: boolean; auth_url?: string; message: string }>("/api/rizizodad/google");
      if (!answer.success || !answer.auth_url) return setMessage(answer.message);
      setSignInUrl(answer.auth_url);
      setMessage(answer.message);
      window.clearInterval(polling.current);
      polling.current = window.setInterval(async () => {
        const s = await getJson<{ status: string; result: Credentials | string | null }>("/api/rizizodad/google/status").catch(() => null);
        if (!s || s.status === "pending") return;
        window.clearInterval(polling.current);
        setSignInUrl(null);
        if (s.status === "success" && s.result && typeof s.result === "object") props.onLinked(s.result);
        else setMessage(typeof s.result === "string" && s.result ? `${t("profiles.signInFailed")} (${s.result})` : t("profiles.signInFailed"));
      }, 1500);
    } catch (err) {
      setMessage((err as Error).message);
    }
  };
  return (
    <div class="link-form">
      <form onSubmit={login}>
        <label>
          {t("profiles.email")}
          <input type="email" autoComplete="username" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t("profiles.password")}
          <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </label>
        <div class="actions">
          <button type="submit" class="primary" disabled={!email || !password}>
            {t("profiles.loginLink")}
          </button>
          <button type="button" onClick={browserSignIn}>
            {t("profiles.browserSignIn")}
          </button>
        </div>
      </form>
      {signInUrl && (
        <p>
          <a href={signInUrl} target="_blank" rel="noopener noreferrer">
            {t("profiles.openSignIn")}
          </a>{" "}
          <span class="muted">{t("profiles.waiting")}</span>
        </p>
      )}
      {message && <p role="status">{message}</p>}
    </div>
  );
}

export function Confirm(props: { text: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    ref.current?.showModal?.();
  }, []);
  return (
    <dialog ref={ref} onCancel={props.onCancel} aria-label={props.text}>
      <p>{props.text}</p>
      <div class="actions">
        <button class="danger" onClick={props.onConfirm}>
          {t("common.confirm")}
        </button>
        <button onClick={props.onCancel} autoFocus>
          {t("common.cancel")}
        </button>
      </div>
    </dialog>
  );
}
