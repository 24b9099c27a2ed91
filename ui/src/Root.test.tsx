import { afterEach, describe, expect, it } from "vitest";

import { IN_PROCESS_BACKEND_LABEL } from "./client/bridge";
import { chooseMode } from "./Root";
import { installBridge, removeBridge } from "./test/bridge";

describe("the mode is chosen once at load", () => {
  afterEach(() => removeBridge());

  it.each([
    ["?backend=http://127.0.0.1:8790", { kind: "browser", backendUrl: "http://127.0.0.1:8790" }],
    ["?backend=%20%20", { kind: "demo" }],
    ["", { kind: "demo" }],
  ])("in a browser, %j is %j", (query, mode) => {
    expect(chooseMode(query)).toEqual(mode);
  });

  it("inside the host the backend parameter is ignored", () => {
    installBridge(async () => null);
    expect(chooseMode("?backend=http://127.0.0.1:8790")).toEqual({
      kind: "desktop",
      backendUrl: IN_PROCESS_BACKEND_LABEL,
    });
  });
});
