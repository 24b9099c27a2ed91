// One attachment of a message: a picture drawn inline when it is one, and always the file
// line with its save or download button. An attachment named by reference is fetched only
// while it is on screen.

import { createContext, useContext, useEffect, useRef, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { base64ToBytes, downloadInBrowser, saveToDownloads } from "../../client/files";
import { Isolated } from "../../presentation/Isolated";
import styles from "./Conversation.module.css";

export interface AttachmentData {
  name: string;
  mime: string;
  data_b64: string;
  ref?: string;
}

// Fetches one attachment's data by its reference.
export type FileLoader = (ref: string) => Promise<{ mime: string; data_b64: string }>;

// How many pictures no longer on screen keep their object URLs, so scrolling back a little
// shows them again without asking the host.
export const KEPT_PICTURES = 12;

const INLINE_TYPES: Record<string, (b: Uint8Array) => boolean> = {
  "image/png": (b) => [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((x, i) => b[i] === x),
  "image/jpeg": (b) => b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff,
  "image/gif": (b) => String.fromCharCode(...b.slice(0, 4)) === "GIF8",
  "image/webp": (b) =>
    String.fromCharCode(...b.slice(0, 4)) === "RIFF" && String.fromCharCode(...b.slice(8, 12)) === "WEBP",
};

// The bytes of a picture that may be drawn inline, or null: only the four common picture
// types, and only when the bytes really start like one.
export function inlinePicture(att: { mime: string; data_b64: string }): Uint8Array | null {
  const check = INLINE_TYPES[att.mime.toLowerCase()];
  if (!check) return null;
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(att.data_b64);
  } catch {
    return null;
  }
  return check(bytes) ? bytes : null;
}

export const mayDrawInline = (mime: string) => INLINE_TYPES[mime.toLowerCase()] !== undefined;

// Object URLs of the open conversation's pictures, made once per message and revoked when
// the conversation closes, so rows that scroll out and back in reuse them. Pictures named
// by reference are held while a row shows them and, past that, only the KEPT_PICTURES
// shown last; the others are revoked and fetched again when shown.
export class PictureUrls {
  private urls = new Map<string, string>();
  private closing: ReturnType<typeof setTimeout> | undefined;
  // By reference, oldest use first.
  private byRef = new Map<string, { url: Promise<string | null>; users: number }>();

  constructor(readonly load: FileLoader | null = null) {}

  // The URL of the picture, fetched when no row holds it; null when it cannot be drawn
  // (unavailable, or bytes that are not the picture type said). Held until drop().
  acquire(ref: string, mime: string): Promise<string | null> {
    let entry = this.byRef.get(ref);
    if (entry === undefined) {
      const load = this.load;
      const url =
        load === null
          ? Promise.resolve(null)
          : load(ref).then(
              (file) => {
                const bytes = inlinePicture({ mime, data_b64: file.data_b64 });
                return bytes === null ? null : URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
              },
              () => null,
            );
      entry = { url, users: 0 };
    }
    const held = entry;
    this.byRef.delete(ref);
    this.byRef.set(ref, held);
    held.users++;
    // A failed fetch is not kept: the next showing asks again.
    return held.url.then((u) => {
      if (u === null && this.byRef.get(ref) === held) this.byRef.delete(ref);
      return u;
    });
  }

  drop(ref: string): void {
    const entry = this.byRef.get(ref);
    if (entry === undefined) return;
    entry.users = Math.max(0, entry.users - 1);
    let unused = [...this.byRef.values()].filter((e) => e.users === 0).length;
    for (const [key, e] of this.byRef) {
      if (unused <= KEPT_PICTURES) break;
      if (e.users > 0) continue;
      this.byRef.delete(key);
      void e.url.then((u) => u !== null && URL.revokeObjectURL(u));
      unused--;
    }
  }

  // How many pictures by reference hold a URL or are being fetched.
  get held(): number {
    return this.byRef.size;
  }

  // Released a moment after the conversation stops being shown: shown again at once (as
  // React's strict mode does on mounting), its rows keep the URLs they hold.
  release(): void {
    this.closing = setTimeout(() => this.clear(), 0);
  }

  keep(): void {
    clearTimeout(this.closing);
  }

  get(key: string, att: AttachmentData): string | null {
    const known = this.urls.get(key);
    if (known !== undefined) return known;
    const bytes = inlinePicture(att);
    if (bytes === null) return null;
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: att.mime }));
    this.urls.set(key, url);
    return url;
  }

  clear(): void {
    for (const url of this.urls.values()) URL.revokeObjectURL(url);
    this.urls.clear();
    for (const e of this.byRef.values()) void e.url.then((u) => u !== null && URL.revokeObjectURL(u));
    this.byRef.clear();
  }
}

export const PictureUrlsContext = createContext<PictureUrls | null>(null);

export const RESULT_MS = 4000;

// The picture named by `ref` while its box is on screen (or near it), or nothing; whether
// it could not be fetched. Off screen the URL goes back to the cache and the box keeps its
// height, so the rows around it stay where they are.
function usePictureByRef(cache: PictureUrls | null, ref: string | undefined, mime: string) {
  const box = useRef<HTMLDivElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [height, setHeight] = useState<number | undefined>(undefined);
  useEffect(() => {
    const el = box.current;
    if (cache === null || ref === undefined || !mayDrawInline(mime) || el === null) return;
    let held = false;
    let alive = true;
    const show = () => {
      if (held) return;
      held = true;
      void cache.acquire(ref, mime).then((u) => {
        if (!alive || !held) return;
        setUrl(u);
        setUnavailable(u === null);
      });
    };
    const hide = () => {
      if (!held) return;
      held = false;
      setHeight(el.offsetHeight || undefined);
      setUrl(null);
      cache.drop(ref);
    };
    if (typeof IntersectionObserver === "undefined") show();
    const observer =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => (entries.some((e) => e.isIntersecting) ? show() : hide()), {
            rootMargin: "200px 0px",
          });
    observer?.observe(el);
    return () => {
      alive = false;
      observer?.disconnect();
      if (held) cache.drop(ref);
    };
  }, [cache, ref, mime]);
  return { box, url, unavailable, height: url === null ? height : undefined };
}

export function AttachmentView({ att, cacheKey }: { att: AttachmentData; cacheKey: string }) {
  const cache = useContext(PictureUrlsContext);
  const [line, setLine] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  const byRef = att.data_b64 === "" && att.ref !== undefined;
  const [inlineUrl] = useState(() => (cache && !byRef ? cache.get(cacheKey, att) : null));
  const picture = usePictureByRef(byRef ? cache : null, att.ref, att.mime);
  const url = byRef ? picture.url : inlineUrl;
  const desktop = isDesktopHost();

  useEffect(() => {
    if (line === null) return;
    const timer = setTimeout(() => setLine(null), RESULT_MS);
    return () => clearTimeout(timer);
  }, [line]);

  const save = async () => {
    try {
      let data = att.data_b64;
      if (byRef) {
        if (!cache?.load || att.ref === undefined) throw new Error("file unavailable");
        data = (await cache.load(att.ref)).data_b64;
      }
      if (desktop) setLine("saved → " + (await saveToDownloads(att.name, data)));
      else downloadInBrowser(att.name, att.mime, data);
    } catch (error) {
      setLine(error instanceof Error ? error.message : String(error));
    }
  };

  return (
    <div className={styles.attachment} ref={picture.box} style={{ minHeight: picture.height }}>
      {url !== null && !broken && (
        <img className={styles.picture} src={url} alt={att.name} onError={() => setBroken(true)} />
      )}
      <div className={styles.fileLine}>
        <span className={styles.fileName}>
          📎 <Isolated text={att.name} />
          {picture.unavailable && " (file unavailable)"}
        </span>
        <button
          type="button"
          className={styles.fileButton}
          disabled={picture.unavailable}
          onClick={() => void save()}
        >
          {desktop ? "Save" : "Download"}
        </button>
      </div>
      {line !== null && <div className={`${styles.fileResult} mono`}>{line}</div>}
    </div>
  );
}
