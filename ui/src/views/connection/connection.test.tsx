import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import jsQR from "jsqr";
import { describe, expect, it, vi } from "vitest";

import { createMessagingStore } from "../../store/store";
import { fakeClient } from "../../test/fakeClient";
import { ConnectionPanel, TOFU_WARNING } from "./ConnectionPanel";
import { InviteQrCode } from "./InviteQrCode";
import { CONNECTION_PREFS_EVENT, CONNECTION_PREFS_KEY, readConnectionPrefs, setConnectionPref } from "./prefs";
import { encodeQr } from "./qr";

const ALL_ON = { qr: true, link: true, safetyVerify: true, pairing: true, username: true };

describe("connection preferences", () => {
  it.each([
    [null, ALL_ON],
    ['{"qr": false}', { ...ALL_ON, qr: false }],
    ['{"link": null, "pairing": "no"}', ALL_ON],
    ["not json", ALL_ON],
    ["[]", ALL_ON],
  ])("reads %j", (stored, prefs) => {
    if (stored !== null) localStorage.setItem(CONNECTION_PREFS_KEY, stored);
    expect(readConnectionPrefs()).toEqual(prefs);
  });

  it("stores one switch and tells the page", () => {
    const heard = vi.fn();
    window.addEventListener(CONNECTION_PREFS_EVENT, heard);
    const next = setConnectionPref("pairing", false);
    window.removeEventListener(CONNECTION_PREFS_EVENT, heard);
    expect(next).toEqual({ ...ALL_ON, pairing: false });
    expect(JSON.parse(localStorage.getItem(CONNECTION_PREFS_KEY) ?? "")).toEqual(next);
    expect((heard.mock.calls[0]?.[0] as CustomEvent).detail).toEqual(next);
  });
});

// Draws the SVG's path into a pixel buffer, as a camera would see the printed code.
function rasterise(svg: SVGSVGElement, scale: number) {
  const box = Number(svg.getAttribute("viewBox")?.split(" ")[2]);
  const d = svg.querySelector("path")?.getAttribute("d") ?? "";
  const size = box * scale;
  const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
  for (const [, x, y] of d.matchAll(/M(\d+) (\d+)h1v1h-1z/g))
    for (let dy = 0; dy < scale; dy++)
      for (let dx = 0; dx < scale; dx++) {
        const at = ((Number(y) * scale + dy) * size + Number(x) * scale + dx) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
  return { pixels, size, box };
}

describe("InviteQrCode", () => {
  it("draws a code that reads back as the invite link, with a 2-module quiet zone", () => {
    const link = "https://orvalin.app/add/#" + "0123456789abcdef".repeat(4) + "x".repeat(7);
    expect(link).toHaveLength(96);
    render(<InviteQrCode value={link} size={240} />);
    const svg = screen.getByRole("img", { name: "Invite QR code" }) as unknown as SVGSVGElement;
    expect(svg.getAttribute("width")).toBe("240");
    const { pixels, size, box } = rasterise(svg, 4);
    expect(box).toBe(encodeQr(link).size + 4);
    expect(jsQR(pixels, size, size)?.data).toBe(link);
  });
});

describe("ConnectionPanel", () => {
  const setup = () => {
    const client = fakeClient();
    const store = createMessagingStore(client);
    const onClose = vi.fn();
    render(<ConnectionPanel mobile={false} onClose={onClose} controller={store} />);
    return { client, onClose };
  };

  it("closes after a pairing add and stays open with the warning after a first-use username add", async () => {
    const { client, onClose } = setup();
    await userEvent.type(screen.getByRole("textbox", { name: "Username to add" }), "bob");
    const addButtons = () => screen.getAllByRole("button", { name: "Add" });
    await userEvent.click(addButtons()[1] as HTMLElement);
    expect(await screen.findByText(TOFU_WARNING)).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect(client.addByUsername).toHaveBeenCalledWith("bob");
    await userEvent.type(screen.getByRole("textbox", { name: "Pairing code to redeem" }), "K7Q-2MX");
    await userEvent.click(addButtons()[0] as HTMLElement);
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(client.addByPairing).toHaveBeenCalledWith("K7Q-2MX");
  });

  it("shows only the methods and the rule with pairing and usernames off", async () => {
    localStorage.setItem(CONNECTION_PREFS_KEY, JSON.stringify({ pairing: false, username: false }));
    setup();
    expect(screen.queryByText("Add someone")).toBeNull();
    expect(screen.queryByText("Share your handle")).toBeNull();
    expect(screen.getByText("The honest rule")).toBeTruthy();
    const pairing = screen.getByRole("button", { name: "Enable Pairing code" });
    expect(pairing.getAttribute("aria-pressed")).toBe("false");
    await userEvent.click(pairing);
    expect(screen.getByRole("button", { name: "Disable Pairing code" })).toBeTruthy();
    expect(screen.getByText("Add someone")).toBeTruthy();
  });
});
