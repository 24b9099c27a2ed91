// The real relay over HTTPS and orvalin-app-server processes for the end-to-end test.

import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest)`);
  return value;
}

// Starts a child and answers the address after "listening on " on its first output line.
function listen(bin: string, args: string[]): Promise<{ child: ChildProcess; address: string }> {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const fail = (why: string) => {
      child.kill("SIGKILL");
      reject(new Error(`${bin} did not start: ${why}`));
    };
    const timer = setTimeout(() => fail("no address within 20 s"), 20_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(`exited with ${code} (${out.trim()})`);
    });
    child.stdout?.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const match = /listening on (\S+)/.exec(out);
      if (match?.[1]) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, address: match[1] });
      }
    });
  });
}

export function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

// A port nothing listens on now, for a relay that starts later.
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => (typeof address === "object" && address ? resolve(address.port) : reject(new Error("no port"))));
    });
  });
}

export class Workspace {
  readonly dir = mkdtempSync(join(tmpdir(), "orvalin-ui-e2e-"));
  readonly cert = join(this.dir, "cert.pem");
  private readonly children = new Set<ChildProcess>();

  constructor() {
    // A certificate made for this run; the app servers trust it as an extra root.
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
      "-keyout", join(this.dir, "key.pem"), "-out", this.cert,
    ], { stdio: "ignore" });
  }

  // A relay on `port`, or on one the system picks.
  async relay(port = 0): Promise<string> {
    const data = mkdtempSync(join(this.dir, "relay-"));
    const { child, address } = await listen(required("ORVALIN_RELAY_BIN"), [
      "--listen", `127.0.0.1:${port}`, "--data", data,
      "--tls-cert", this.cert, "--tls-key", join(this.dir, "key.pem"),
    ]);
    this.children.add(child);
    return "https://" + address;
  }

  appServer(relay: string, name: string): Promise<{ child: ChildProcess; url: string }> {
    return this.appServerWith([
      "--relay", relay, "--state", join(this.dir, name), "--dist", required("ORVALIN_DIST_DIR"),
      "--ca-file", this.cert,
    ]);
  }

  // An app server with exactly these arguments; the caller's state directory lives in `dir`.
  async appServerWith(args: string[]): Promise<{ child: ChildProcess; url: string }> {
    const { child, address } = await listen(required("ORVALIN_APP_SERVER_BIN"), args);
    this.children.add(child);
    return { child, url: address };
  }

  async close(): Promise<void> {
    await Promise.all([...this.children].map(stop));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
