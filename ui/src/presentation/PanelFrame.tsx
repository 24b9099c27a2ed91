// The one frame of every information panel: a centred modal on a wide window, a bottom
// sheet on a narrow one, or inline inside the settings hub.

import { type ReactNode, useContext, useId, useRef } from "react";

import styles from "./PanelFrame.module.css";
import { EmbeddedPanelContext, PreviewContext } from "./contexts";
import { useEscapeToClose } from "./escape";
import { useModalFocus } from "./focus";

export interface PanelFrameProps {
  mobile: boolean;
  onClose: () => void;
  eyebrow?: string;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
}

export function PreviewBanner() {
  return (
    <div role="note" className={styles.preview}>
      <strong>Preview.</strong> This screen is a UI mockup — it is not yet wired to the encrypted
      backend and enforces nothing. Don’t rely on anything it shows.
    </div>
  );
}

export function PanelFrame({ mobile, onClose, eyebrow, title, children, footer }: PanelFrameProps) {
  const preview = useContext(PreviewContext);
  const embedded = useContext(EmbeddedPanelContext);
  const titleId = useId();
  const hasHead = eyebrow !== undefined || (title !== undefined && title !== null && title !== "");
  // Inside the settings hub the hub is the layer that Esc closes.
  useEscapeToClose(onClose, !embedded);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, !embedded);

  if (embedded)
    return (
      <section className={styles.embedded} aria-labelledby={hasHead ? titleId : undefined}>
        {hasHead && (
          <div className={styles.embeddedHead}>
            {eyebrow !== undefined && <div className={styles.eyebrow}>{eyebrow}</div>}
            <h3 id={titleId} className={`${styles.title} display`}>
              {title}
            </h3>
          </div>
        )}
        <div className={styles.embeddedBody}>
          {preview && <PreviewBanner />}
          {children}
        </div>
        {footer !== undefined && <div className={styles.footer}>{footer}</div>}
      </section>
    );

  return (
    <div className={styles.layer}>
      <div className={styles.backdrop} onClick={onClose} data-testid="panel-backdrop" />
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`${mobile ? styles.sheet : styles.card} rise`}
      >
        {mobile && <div className={styles.grab} aria-hidden="true" />}
        <div className={styles.head}>
          <div className={styles.headText}>
            {eyebrow !== undefined && <div className={styles.eyebrow}>{eyebrow}</div>}
            <h2 id={titleId} className={`${styles.title} display`}>
              {title}
            </h2>
          </div>
          <button
            type="button"
            className={styles.close}
            onClick={onClose}
            data-tip="Close (Esc)"
            aria-label="Close panel"
            data-dismiss
          >
            ✕
          </button>
        </div>
        <div className={styles.body}>
          {preview && <PreviewBanner />}
          {children}
        </div>
        {footer !== undefined && <div className={styles.footer}>{footer}</div>}
      </div>
    </div>
  );
}
