// Drives the built page in Debian's headless chromium with the fake App.
//
// Environment:
//   SOLVENOR_FRONTEND_DIST  the built folder (default: ../dist)
//   TV_APP_METHODS          the desktop's method list (default: the source tree's)
//   CHROMIUM                the browser (default: /usr/bin/chromium)
import { readFile } from "node:fs/promises";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(process.env.SOLVENOR_FRONTEND_DIST ?? join(here, "../dist"));
const METHODS = resolve(process.env.TV_APP_METHODS ?? join(here, "../../../../internal/vpndesktop/app_methods.inc"));
const ORIGIN = "https://app.test";

// The bound method names, read from the desktop's method table so the fake
// offers exactly what the program binds.
export async function methodNames() {
  const text = await readFile(METHODS, "utf8");
  return [...text.matchAll(/^TV_APP_METHOD\((\w+)\)/gm)].map((m) => m[1]);
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export async function launch() {
  // Playwright gives every launch a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // The browser keeps a spare page process started for the next page,
      // but a spare serves its own context only, and each test page opens
      // in a fresh context: nearly every spare was started for nothing.
      // (The browser merges this list with the driver's own.)
      "--disable-features=SpareRendererForSitePerProcess",
    ],
  });
  const names = await methodNames();
  const fake = await readFile(join(here, "fake-app.js"), "utf8");
  return {
    names,
    async close() {
      await browser.close();
    },
    // Opens the page with a scenario. Options: height, clock (install the
    // page clock at this time before loading).
    async open(scenario, { height = 600, width = 820, clock = null } = {}) {
      const context = await browser.newContext({
        viewport: { width, height },
        locale: "zh-CN",
        timezoneId: "UTC",
        serviceWorkers: "block",
      });
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
      await context.route("**/*", async (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== ORIGIN) return route.abort();
        const path = url.pathname === "/" ? "/index.html" : url.pathname;
        const file = resolve(DIST, `.${decodeURIComponent(path)}`);
        if (!file.startsWith(DIST)) return route.abort();
        try {
          const body = await readFile(file);
          return route.fulfill({ status: 200, body, contentType: TYPES[extname(file)] ?? "application/octet-stream" });
        } catch {
          return route.fulfill({ status: 404, body: "" });
        }
      });
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (err) => errors.push(err));
      const dialogs = [];
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        d.dismiss().catch(() => {});
      });
      // The tests hide the page by setting window.__visibility.
      await page.addInitScript(() => {
        Object.defineProperty(document, "visibilityState", { get: () => window.__visibility ?? "visible", configurable: true });
      });
      await page.addInitScript({ content: `${fake}\ninstallFakeApp(${JSON.stringify(names)}, ${JSON.stringify(scenario)});` });
      if (clock !== null) await page.clock.install({ time: clock });
      await page.goto(`${ORIGIN}/`);
      return { page, context, errors, dialogs };
    },
  };
}

// Polls a page function until it returns a truthy value (never relies on
// the page's own timers, which the page clock may hold).
export async function until(page, fn, arg, what = "condition", timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const calls = (page, method) =>
  page.evaluate((m) => window.__fake.calls.filter((c) => !m || c.method === m), method ?? null);

export const text = (page) => page.evaluate(() => document.getElementById("app").innerText);

export const count = (page, method) => page.evaluate((m) => window.__fake.count(m), method);

export const shows = (page, fragment) =>
  until(page, (f) => document.getElementById("app").innerText.includes(f), fragment, `"${fragment}"`);

export const button = (page, name) => page.getByRole("button", { name, exact: true });

// Stops the page clock a moment from now; the test then moves it by hand.
// The page's time runs on meanwhile, so a moment that has passed is retried.
export async function pause(page) {
  for (let tries = 0; ; tries += 1) {
    try {
      return await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 200);
    } catch (err) {
      if (tries >= 20 || !/past/.test(String(err))) throw err;
    }
  }
}

// A native connection in a given state.
export function native(id, name, extra = {}) {
  const { status, ...rest } = extra;
  return {
    profile: { id, name },
    status: {
      state: "down",
      local_ip: "10.77.0.2",
      peer_ip: "10.77.0.1",
      attempts: 0,
      renewals: 0,
      engine_ready: true,
      ...(status ?? {}),
    },
    available: true,
    installed: true,
    traffic: { available: false, measured_at: "0001-01-01T00:00:00Z", rx_bytes: 0, tx_bytes: 0, rx_bytes_per_second: 0, tx_bytes_per_second: 0, rate_ready: false },
    ...rest,
  };
}

export function caps(extra = {}) {
  return {
    openvpn_supported: false,
    client_version: "0.2.3-preview.13",
    platform: "windows",
    native_authentication: false,
    network_supported: true,
    password_configured: true,
    username: "admin",
    unlocked: true,
    theme: "light",
    ...extra,
  };
}
