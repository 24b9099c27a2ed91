// Which ways of reaching people the user has switched on. Stored on this device only.

export interface ConnectionPrefs {
  qr: boolean;
  link: boolean;
  safetyVerify: boolean;
  pairing: boolean;
  username: boolean;
}

export type ConnectionMethod = keyof ConnectionPrefs;

export const CONNECTION_PREFS_KEY = "orvalin.connectionPrefs";
export const CONNECTION_PREFS_EVENT = "orvalin-connprefs";

export const DEFAULT_CONNECTION_PREFS: Readonly<ConnectionPrefs> = Object.freeze({
  qr: true,
  link: true,
  safetyVerify: true,
  pairing: true,
  username: true,
});

export interface ConnectionMethodInfo {
  key: ConnectionMethod;
  name: string;
  how: string;
  drawback: string;
}

export const CONNECTION_METHODS: readonly ConnectionMethodInfo[] = [
  {
    key: "qr",
    name: "QR code (in person)",
    how: "Scan their code face-to-face.",
    drawback: "Strongest — but needs you both in the same place.",
  },
  {
    key: "link",
    name: "Invite link / ID",
    how: "Share a link or your 64-char id.",
    drawback:
      "Texting an id/link over an insecure channel risks an id-swap MITM — verify the safety number after connecting.",
  },
  {
    key: "safetyVerify",
    name: "Safety-number verification",
    how: "Compare a short number after connecting.",
    drawback:
      "The backstop that makes ANY method safe — but only if you actually compare it (in person or over a recognizable call).",
  },
  {
    key: "pairing",
    name: "Pairing code",
    how: "A short code brokered by the relay, valid for ~10 minutes and usable once.",
    drawback:
      "Easier to read aloud than 64 hex; if someone intercepts the code in its short window they could connect as you — still verify the safety number.",
  },
  {
    key: "username",
    name: "Username",
    how: "Add someone by their handle.",
    drawback:
      "Most convenient. For the built-in default relay, the directory's key is baked into the signed app, so there's no trust-on-first-use gap. For a custom relay, the first add trusts the key it serves (trust-on-first-use) and a single directory can still equivocate. Either way, verify the safety number.",
  },
];

const KEYS = Object.keys(DEFAULT_CONNECTION_PREFS) as ConnectionMethod[];

export function readConnectionPrefs(): ConnectionPrefs {
  const prefs = { ...DEFAULT_CONNECTION_PREFS };
  try {
    const text = localStorage.getItem(CONNECTION_PREFS_KEY);
    if (text === null) return prefs;
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== "object") return prefs;
    const record = stored as Record<string, unknown>;
    for (const key of KEYS) {
      const value = record[key];
      if (typeof value === "boolean") prefs[key] = value;
    }
    return prefs;
  } catch {
    return { ...DEFAULT_CONNECTION_PREFS };
  }
}

// Stores the changed record and tells every view of this page; storage failures are ignored
// (the event is then not sent).
export function setConnectionPref(key: ConnectionMethod, value: boolean): ConnectionPrefs {
  const next = { ...readConnectionPrefs(), [key]: value };
  try {
    localStorage.setItem(CONNECTION_PREFS_KEY, JSON.stringify(next));
    window.dispatchEvent(new CustomEvent(CONNECTION_PREFS_EVENT, { detail: next }));
  } catch {
    // Kept for this panel only until it is reopened.
  }
  return next;
}
