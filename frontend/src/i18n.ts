// One dictionary: French, the product's language, and English. The choice is kept in the browser.
import { signal } from "@preact/signals";

const fr = {
  "app.title": "Quelzo",
  "nav.live": "Tir",
  "nav.setup": "Cible",
  "nav.training": "Entraînement",
  "nav.calibration": "Réglage arme",
  "nav.multi": "Multijoueur",
  "nav.profiles": "Profils",
  "nav.history": "Historique",
  "nav.recordings": "Vidéos",
  "nav.menu": "Écrans",
  "lang.switch": "English",
  "lang.label": "Langue : passer en anglais",
  "conn.online": "Connecté",
  "conn.connecting": "Connexion…",
  "conn.offline": "Hors ligne : nouvelle tentative…",
  "conn.offline.long": "Le logiciel Quelzo ne répond pas. La page se reconnecte seule dès qu'il revient.",
  "live.video": "Vidéo en direct de la cible",
  "live.target": "Cible avec les tirs",
  "live.fps": "{fps} images/s",
  "live.clear": "Effacer la série",
  "live.fullscreen": "Vue pas de tir",
  "live.exitFullscreen": "Fermer la vue pas de tir",
  "live.noShots": "Aucun tir pour l'instant. Tirez sur la cible.",
  "live.series": "Série {n}",
  "live.total": "Total",
  "live.shot": "Tir",
  "live.score": "Points",
  "live.gap": "Écart",
  "live.lastScore": "Dernier tir",
  "live.seriesTotal": "Total série",
  "live.hits": "Touchés",
  "live.seconds": "{s} s",
  "live.setupOn": "Mode réglage de la cible actif : les tirs ne sont pas comptés dans les statistiques affichées.",
  "live.paddle.hit": "tir {n} touché",
  "live.paddle.miss": "tir {n} manqué",
  "live.paddle.open": "tir {n} pas encore tiré",
  "det.title": "Détection",
  "det.mode.auto": "automatique",
  "det.mode.absolute": "seuil fixe",
  "det.mode.adaptive": "adaptative",
  "det.active": "{mode}, moteur actif : {active}",
  "det.bright.title": "Scène trop lumineuse",
  "det.bright.text":
    "Une zone claire de {px} pixels est vue par la caméra : le laser risque de ne pas être distingué.",
  "det.bright.advice":
    "Conseils : baissez l'exposition de la caméra, fermez les rideaux, éloignez ou déplacez la lampe.",
  "setup.title": "Réglage de la cible",
  "setup.mode": "Mode réglage",
  "setup.mode.on": "Réglage actif",
  "setup.mode.off": "Réglage arrêté",
  "setup.move": "Déplacer la cible",
  "setup.up": "Monter",
  "setup.down": "Descendre",
  "setup.left": "Gauche",
  "setup.right": "Droite",
  "setup.larger": "Agrandir",
  "setup.smaller": "Réduire",
  "setup.hold": "Maintenez appuyé pour répéter.",
  "setup.radius": "Rayon (pixels)",
  "setup.setRadius": "Appliquer le rayon",
  "setup.center": "Centre : ({x}, {y}), rayon {r} px",
  "setup.markers": "Repères imprimés",
  "setup.markers.none": "Aucun repère vu.",
  "setup.markers.found": "{n} repère(s) sur 4 vus.",
  "setup.zoom.no_markers": "Aucun repère : cadrez la feuille entière.",
  "setup.zoom.too_far": "Repères trop petits : rapprochez la caméra ou zoomez.",
  "setup.zoom.too_close": "Repères trop grands : éloignez la caméra ou dézoomez.",
  "setup.zoom.good": "Cadrage correct.",
  "setup.type": "Type de cible : {type}",
  "setup.type.biathlon": "biathlon",
  "setup.type.loisir": "loisir",
  "setup.type.unknown": "inconnu",
  "setup.estimate": "Estimation : centre ({x}, {y}), rayon {r} px",
  "setup.estimate.none": "Pas d'estimation : il faut au moins 3 repères.",
  "setup.apply": "Appliquer l'estimation",
  "setup.auto": "Suivre les repères",
  "setup.reset": "Recentrer",
  "setup.save": "Enregistrer la cible",
  "setup.saved": "Cible enregistrée.",
  "setup.applied": "Estimation appliquée.",
  "common.error": "Erreur : {message}",
  "common.cancel": "Annuler",
  "common.confirm": "Confirmer",
  "common.close": "Fermer",
  "common.soon": "Cet écran arrive avec la prochaine version du logiciel.",
};

export type Key = keyof typeof fr;

const en: Record<Key, string> = {
  "app.title": "Quelzo",
  "nav.live": "Shoot",
  "nav.setup": "Target",
  "nav.training": "Training",
  "nav.calibration": "Rifle set-up",
  "nav.multi": "Multi-player",
  "nav.profiles": "Profiles",
  "nav.history": "History",
  "nav.recordings": "Videos",
  "nav.menu": "Screens",
  "lang.switch": "Français",
  "lang.label": "Language: switch to French",
  "conn.online": "Connected",
  "conn.connecting": "Connecting…",
  "conn.offline": "Offline: retrying…",
  "conn.offline.long": "Quelzo does not answer. The page reconnects by itself as soon as it is back.",
  "live.video": "Live video of the target",
  "live.target": "Target with the shots",
  "live.fps": "{fps} frames/s",
  "live.clear": "Clear the series",
  "live.fullscreen": "Firing-line view",
  "live.exitFullscreen": "Close the firing-line view",
  "live.noShots": "No shot yet. Fire at the target.",
  "live.series": "Series {n}",
  "live.total": "Total",
  "live.shot": "Shot",
  "live.score": "Points",
  "live.gap": "Gap",
  "live.lastScore": "Last shot",
  "live.seriesTotal": "Series total",
  "live.hits": "Hits",
  "live.seconds": "{s} s",
  "live.setupOn": "Target set-up is on: the statistics are not drawn on the video.",
  "live.paddle.hit": "shot {n} hit",
  "live.paddle.miss": "shot {n} missed",
  "live.paddle.open": "shot {n} not fired yet",
  "det.title": "Detection",
  "det.mode.auto": "automatic",
  "det.mode.absolute": "fixed threshold",
  "det.mode.adaptive": "adaptive",
  "det.active": "{mode}, engine in use: {active}",
  "det.bright.title": "Scene too bright",
  "det.bright.text": "The camera sees a bright area of {px} pixels: the laser may not stand out.",
  "det.bright.advice": "Advice: lower the camera's exposure, close the curtains, move the lamp away.",
  "setup.title": "Target set-up",
  "setup.mode": "Set-up mode",
  "setup.mode.on": "Set-up on",
  "setup.mode.off": "Set-up off",
  "setup.move": "Move the target",
  "setup.up": "Up",
  "setup.down": "Down",
  "setup.left": "Left",
  "setup.right": "Right",
  "setup.larger": "Larger",
  "setup.smaller": "Smaller",
  "setup.hold": "Press and hold to repeat.",
  "setup.radius": "Radius (pixels)",
  "setup.setRadius": "Set the radius",
  "setup.center": "Centre: ({x}, {y}), radius {r} px",
  "setup.markers": "Printed markers",
  "setup.markers.none": "No marker seen.",
  "setup.markers.found": "{n} of 4 markers seen.",
  "setup.zoom.no_markers": "No marker: frame the whole sheet.",
  "setup.zoom.too_far": "Markers too small: move the camera closer or zoom in.",
  "setup.zoom.too_close": "Markers too large: move the camera back or zoom out.",
  "setup.zoom.good": "Framing is right.",
  "setup.type": "Target type: {type}",
  "setup.type.biathlon": "biathlon",
  "setup.type.loisir": "leisure",
  "setup.type.unknown": "unknown",
  "setup.estimate": "Estimate: centre ({x}, {y}), radius {r} px",
  "setup.estimate.none": "No estimate: at least 3 markers are needed.",
  "setup.apply": "Apply the estimate",
  "setup.auto": "Follow the markers",
  "setup.reset": "Re-centre",
  "setup.save": "Save the target",
  "setup.saved": "Target saved.",
  "setup.applied": "Estimate applied.",
  "common.error": "Error: {message}",
  "common.cancel": "Cancel",
  "common.confirm": "Confirm",
  "common.close": "Close",
  "common.soon": "This screen comes with the next version of the software.",
};

const dictionaries = { fr, en };
export type Lang = keyof typeof dictionaries;

const stored = (() => {
  try {
    return localStorage.getItem("quelzo.lang");
  } catch {
    return null;
  }
})();
export const lang = signal<Lang>(stored === "en" ? "en" : "fr");

export function setLang(l: Lang) {
  lang.value = l;
  document.documentElement.lang = l;
  try {
    localStorage.setItem("quelzo.lang", l);
  } catch {
    /* private mode */
  }
}

export function t(key: Key, values: Record<string, string | number> = {}): string {
  const text = dictionaries[lang.value][key] ?? fr[key];
  return text.replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? `{${name}}`));
}

export const formatNumber = (n: number, digits = 1) =>
  n.toLocaleString(lang.value === "fr" ? "fr-FR" : "en-GB", { maximumFractionDigits: digits, minimumFractionDigits: digits });
