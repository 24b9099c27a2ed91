import { describe, expect, it } from "vitest";

import { ADD_HINTS, connectFieldPlaceholder, railAddPlaceholder, routeAdd } from "./submitAdd";

const ALL = { link: true, username: true, pairing: true };
const only = (key: keyof typeof ALL) => ({ link: false, username: false, pairing: false, [key]: true });
const NONE = { link: false, username: false, pairing: false };
const HEX64 = "ab".repeat(32);

describe("routeAdd", () => {
  it.each([
    ["", ALL, { kind: "none" }],
    ["   ", ALL, { kind: "none" }],
    ["@@Alice", ALL, { kind: "username", text: "Alice" }],
    ["@bob", { ...ALL, username: false }, { kind: "hint", hint: ADD_HINTS.usernamesOff }],
    [HEX64, only("pairing"), { kind: "hint", hint: ADD_HINTS.linkOff }],
    [HEX64, ALL, { kind: "link", text: HEX64 }],
    ["https://orvalin.app/add/#" + HEX64, ALL, { kind: "link", text: "https://orvalin.app/add/#" + HEX64 }],
    ["ABCDEF0123456789", ALL, { kind: "link", text: "ABCDEF0123456789" }],
    ["ABCDEF012345678", ALL, { kind: "pairing", text: "ABCDEF012345678" }],
    ["a:b", ALL, { kind: "link", text: "a:b" }],
    ["  K7Q-2MX ", ALL, { kind: "pairing", text: "K7Q-2MX" }],
    ["k7-42", { ...ALL, pairing: false }, { kind: "username", text: "k7-42" }],
    ["k7-42", only("link"), { kind: "link", text: "k7-42" }],
    ["k7-42", NONE, { kind: "hint", hint: ADD_HINTS.noneOn }],
  ])("%j with %j", (input, prefs, route) => {
    expect(routeAdd(input, prefs)).toEqual(route);
  });
});

describe("placeholders", () => {
  const prefs = (p: Partial<typeof ALL>) => ({ qr: true, safetyVerify: true, ...ALL, ...p });
  it.each([
    [prefs({}), "+ id / link, @username, code", "paste an id / invite link · @username · a pairing code"],
    [prefs({ link: false }), "+ @username, code", "paste @username · a pairing code"],
    [prefs(NONE), "+ ", "paste their handle"],
  ])("%j", (p, rail, connect) => {
    expect(railAddPlaceholder(p)).toBe(rail);
    expect(connectFieldPlaceholder(p)).toBe(connect);
  });
});
