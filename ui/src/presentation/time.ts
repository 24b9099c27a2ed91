// Every time the UI shows, in the machine's local time zone. Times are milliseconds since
// the epoch; 0 or a missing value is no time at all.

const two = (n: number) => String(n).padStart(2, "0");

export function formatClock(t: number): string {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatClockSeconds(t: number): string {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function sameDay(a: number | null | undefined, b: number | null | undefined): boolean {
  if (!a || !b) return false;
  const x = new Date(a);
  const y = new Date(b);
  return (
    x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate()
  );
}

export function dayLabel(t: number, now: number = Date.now()): string {
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  if (sameDay(t, now)) return "Today";
  if (sameDay(t, yesterday.getTime())) return "Yesterday";
  const d = new Date(t);
  const month = d.toLocaleString(undefined, { month: "short" });
  const label = `${month} ${d.getDate()}`;
  return d.getFullYear() === new Date(now).getFullYear() ? label : `${label} ${d.getFullYear()}`;
}

export function timestampLabel(t: number, now: number = Date.now()): string {
  if (sameDay(t, now)) return formatClockSeconds(t);
  return `${dayLabel(t, now)} · ${formatClock(t)}`;
}
