// One attachment of a message: a picture drawn inline when it is one, and always the file
// line with its save or download button.

import { createContext, useContext, useEffect, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { base64ToBytes, downloadInBrowser, saveToDownloads } from "../../client/files";
import { Isolated } from "../../presentation/Isolated";
import styles from "./Conversation.module.css";

export interface AttachmentData {
  name: string;
  mime: string;
  data_b64: string;
}

const INLINE_TYPES: Record<string, (b: Uint8Array) => boolean> = {
  "image/png": (b) => [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((x, i) => b[i] === x),
  "image/jpeg": (b) => b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff,
  "image/gif": (b) => String.fromCharCode(...b.slice(0, 4)) === "GIF8",
  "image/webp": (b) =>
    String.fromCharCode(...b.slice(0, 4)) === "RIFF" && String.fromCharCode(...b.slice(8, 12)) === "WEBP",
};

// The bytes of a picture that may be drawn inline, or null: only the four common picture
// types, and only when the bytes really start like one.
export function inlinePicture(att: AttachmentData): Uint8Array | null {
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

// Object URLs of the open conversation's pictures, made once per message and revoked when
// the conversation closes, so rows that scroll out and back in reuse them.
export class PictureUrls {
  private urls = new Map<string, string>();
  private closing: ReturnType<typeof setTimeout> | undefined;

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
  }
}

export const PictureUrlsContext = createContext<PictureUrls | null>(null);

export const RESULT_MS = 4000;

export function AttachmentView({ att, cacheKey }: { att: AttachmentData; cacheKey: string }) {
  const cache = useContext(PictureUrlsContext);
  const [line, setLine] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  const [url] = useState(() => (cache ? cache.get(cacheKey, att) : null));
  const desktop = isDesktopHost();

  useEffect(() => {
    if (line === null) return;
    const timer = setTimeout(() => setLine(null), RESULT_MS);
    return () => clearTimeout(timer);
  }, [line]);

  const save = async () => {
    try {
      if (desktop) setLine("saved → " + (await saveToDownloads(att.name, att.data_b64)));
      else downloadInBrowser(att.name, att.mime, att.data_b64);
    } catch (error) {
      setLine(error instanceof Error ? error.message : String(error));
    }
  };

  return (
    <div className={styles.attachment}>
      {url !== null && !broken && (
        <img className={styles.picture} src={url} alt={att.name} onError={() => setBroken(true)} />
      )}
      <div className={styles.fileLine}>
        <span className={styles.fileName}>
          📎 <Isolated text={att.name} />
        </span>
        <button type="button" className={styles.fileButton} onClick={() => void save()}>
          {desktop ? "Save" : "Download"}
        </button>
      </div>
      {line !== null && <div className={`${styles.fileResult} mono`}>{line}</div>}
    </div>
  );
}
