import { describe, expect, it } from "vitest";

import { ADD_FAILURES, addForm, notAUsername } from "../../store/addErrors";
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
    ["ABCDEF012345678", ALL, { kind: "username", text: "ABCDEF012345678" }],
    ["a:b", ALL, { kind: "link", text: "a:b" }],
    ["  K7Q2-MXZ4 ", ALL, { kind: "pairing", text: "K7Q2-MXZ4" }],
    ["k7q2mxz4", { ...ALL, pairing: false }, { kind: "username", text: "k7q2mxz4" }],
    ["K7Q2-MXZ4", { ...ALL, pairing: false }, { kind: "hint", hint: ADD_HINTS.pairingOff }],
    ["k7-42", NONE, { kind: "hint", hint: ADD_HINTS.noneOn }],
  ])("%j with %j", (input, prefs, route) => {
    expect(routeAdd(input, prefs)).toEqual(route);
  });

  // What the input looks like decides where it goes and which words answer it.
  it.each([
    ["hello world", ADD_FAILURES.notAHandle],
    ["<b>x</b>", ADD_FAILURES.notAHandle],
    ["k7-42", ADD_FAILURES.notAHandle],
    ["@zz", notAUsername("zz")],
    ["@9lives", notAUsername("9lives")],
  ])("%j is answered before anything is asked", (input, hint) => {
    expect(routeAdd(input, ALL)).toEqual({ kind: "hint", hint });
  });
});

describe("the add form", () => {
  it.each([
    ["https://orvalin.app/add/#" + HEX64, "id"],
    ["orvalin://add/nothing", "link"],
    ["ab".repeat(10), "link"],
    ["ZZZZ-9999", "code"],
    ["zzzz 9999", "code"],
    ["alice_1", "username"],
    ["@Alice", "username"],
    ["@a b", "badUsername"],
    ["hello world", "none"],
  ])("%j is a %s", (input, form) => {
    expect(addForm(input).form).toBe(form);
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
