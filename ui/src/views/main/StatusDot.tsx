import type { Status } from "../../store/store";
import styles from "./Main.module.css";

const TONE: Record<Status, string> = { ready: styles.ready ?? "", connecting: styles.connecting ?? "", error: styles.failed ?? "" };

export function StatusDot({ status }: { status: Status }) {
  return <span className={`${styles.dot} ${TONE[status]}`} data-tip={status} aria-label={status} role="img" />;
}
