import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { dayLabel, formatClock, formatClockSeconds, sameDay, timestampLabel } from "./time";

// The zone is pinned by vitest.config.ts; local times below are Berlin times.
const at = (y: number, mo: number, d: number, h = 12, mi = 0, s = 0) =>
  new Date(y, mo - 1, d, h, mi, s).getTime();

describe("time formats (Europe/Berlin)", () => {
  beforeEach(() => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
  });
  afterEach(() => vi.useRealTimers());

  it("uses a 24-hour clock with two-digit fields", () => {
    expect(formatClock(at(2026, 3, 3, 9, 5))).toBe("09:05");
    expect(formatClockSeconds(at(2026, 3, 3, 21, 7, 4))).toBe("21:07:04");
    // 23:30 UTC is already the next day in Berlin.
    expect(formatClock(Date.UTC(2026, 0, 1, 23, 30))).toBe("00:30");
  });

  const now = at(2026, 3, 1, 0, 0, 30);
  it.each([
    ["a few seconds after midnight", at(2026, 3, 1, 0, 0, 5), "00:00:05"],
    ["a few seconds before midnight", at(2026, 2, 28, 23, 59, 50), "Yesterday · 23:59"],
    ["two days ago, same year", at(2026, 2, 27, 8, 15), "Feb 27 · 08:15"],
    ["later today", at(2026, 3, 1, 18, 0, 0), "18:00:00"],
    ["a later date", at(2026, 3, 4, 18, 0), "Mar 4 · 18:00"],
    ["the previous year", at(2025, 12, 30, 10, 0), "Dec 30 2025 · 10:00"],
  ])("on 1 March, %s reads %s", (_name, t, label) => {
    expect(timestampLabel(t, now)).toBe(label);
  });

  it("on 1 January, 31 December is Yesterday and the year label only starts before it", () => {
    const newYear = at(2026, 1, 1, 9);
    expect(dayLabel(at(2025, 12, 31, 22), newYear)).toBe("Yesterday");
    expect(dayLabel(at(2025, 12, 30, 22), newYear)).toBe("Dec 30 2025");
  });

  it("a leap day rolls back with the calendar", () => {
    expect(dayLabel(at(2028, 2, 29, 10), at(2028, 3, 1, 1))).toBe("Yesterday");
  });

  it("0 is no time: never the same day, labelled with the epoch's date", () => {
    expect(sameDay(0, 0)).toBe(false);
    expect(sameDay(undefined, at(2026, 1, 1))).toBe(false);
    vi.useFakeTimers();
    vi.setSystemTime(at(2026, 5, 5));
    expect(timestampLabel(0)).toBe("Jan 1 1970 · 01:00");
  });

  it("sameDay compares local calendar days across a DST change", () => {
    // 29 March 2026: clocks go from 02:00 to 03:00.
    expect(sameDay(at(2026, 3, 29, 0, 30), at(2026, 3, 29, 23, 30))).toBe(true);
    expect(sameDay(at(2026, 3, 29, 23, 59), at(2026, 3, 30, 0, 1))).toBe(false);
  });
});
