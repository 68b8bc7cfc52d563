// The update views, the client-update scheduler, the settings page and the
// activity page: pure helpers under node, the built page in headless chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { caps, count, launch, native, shows, until } from "./harness.mjs";
import { activityMessage, clientStateLabel, makeScheduler, percent, runtimeStateLabel, updateErrorMessage } from "../src/updates-model.js";

describe("update helpers", () => {
  test("labels and their fallbacks", () => {
    assert.equal(clientStateLabel("installer-started"), "系统安装向导已启动，请完成向导");
    assert.equal(clientStateLabel("toString"), "更新状态待核对");
    assert.equal(clientStateLabel(undefined), "更新状态待核对");
    assert.equal(runtimeStateLabel(null), "升级仅影响当前连接");
    assert.equal(runtimeStateLabel({ state: "error", receipt: { state: "rolled-back" } }), "升级未完成，已恢复旧组件；请核对连接状态");
    assert.equal(runtimeStateLabel({ state: "error", receipt: { state: "committed" } }), "升级未完成，请核对连接及升级记录");
    assert.equal(runtimeStateLabel({ state: "error" }), "升级未完成，请核对连接及升级记录");
    assert.equal(runtimeStateLabel({ state: "blocked" }), "升级尚未开始，当前连接未被修改");
    assert.equal(runtimeStateLabel({ state: "later" }), "等待核对");
  });

  test("failures are told in the user's words", () => {
    const network = "无法连接更新服务，请检查网络后重试。";
    const refused = "更新文件未通过签名或摘要核验，未做任何更改。";
    for (const [raw, want] of [
      ['Get "https://updates.example.net/updates/access/windows-amd64-preview.json": Could not resolve host: updates.example.net', network],
      ['Get "https://updates.example.net/x": context deadline exceeded', network],
      ["update feed HTTP 503", network],
      ["update artifact signature-bound digest mismatch", refused],
      ["release sequence 3 is below required minimum 34", refused],
      ["invalid or wrong-product update target", refused],
      ["invalid local update record", "更新暂未完成，请稍后重试。"],
      ["窗口已锁定，更新检查已取消", "窗口已锁定，更新检查已取消"],
      ["", ""],
    ]) {
      assert.equal(updateErrorMessage(raw), want, raw);
    }
  });

  test("download percentage", () => {
    for (const [done, total, want] of [
      [0, 0, 0],
      [5, 0, 0],
      [1, 3, 33],
      [2, 3, 67],
      [10, 10, 100],
      [11, 10, 100],
    ]) {
      assert.equal(percent(done, total), want, `${done}/${total}`);
    }
  });

  test("activity messages", () => {
    const list = [{ profile: { id: "office", name: "Office" } }];
    assert.equal(activityMessage({ action: "connection-up", profile: "office", result: "accepted" }, list), "Office · 请求连接 · 已完成");
    assert.equal(activityMessage({ action: "connection-up", profile: "gone", result: "failed" }, list), "gone · 请求连接 · 失败");
    assert.equal(activityMessage({ action: "window-lock", profile: "", result: "accepted" }, list), "锁定窗口 · 已完成");
    assert.equal(activityMessage({ action: "native-client-routes", profile: "", result: "saved" }, list), "native-client-routes · saved");
  });

  test("scheduler: success waits 2 hours, failure 30 minutes, one run at a time", async () => {
    const s = makeScheduler();
    const ran = [];
    const task = (ok) => async () => {
      ran.push(ok);
      return ok;
    };
    await s.run(1000, true, task(true));
    assert.deepEqual(ran, [true]);
    await s.run(1000 + 7_199_999, true, task(true));
    assert.equal(ran.length, 1);
    await s.run(1000 + 7_200_000, true, task(false));
    assert.equal(ran.length, 2);
    const failedAt = 1000 + 7_200_000;
    await s.run(failedAt + 1_799_999, true, task(true));
    assert.equal(ran.length, 2);
    await s.run(failedAt + 1_800_000, false, task(true));
    assert.equal(ran.length, 2);
    await s.run(failedAt + 1_800_000, true, async () => {
      throw new Error("down");
    });
    assert.equal(s.due, failedAt + 1_800_000 + 1_800_000);
    // A manual check resets the due time.
    s.record(5, true);
    assert.equal(s.due, 5 + 7_200_000);
    // While one run is pending, another does not start.
    let release;
    const pending = s.run(s.due, true, () => new Promise((r) => (release = r)));
    await s.run(s.due + 1e9, true, task(true));
    assert.equal(ran.length, 2);
    release(true);
    await pending;
  });
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const T0 = new Date("2026-12-14T08:00:00Z").getTime();
const setResult = (page, method, value) =>
  page.evaluate(([m, v]) => {
    delete window.__fake.state.errors[m];
    window.__fake.state.results[m] = v;
  }, [method, value]);
const setError = (page, method, text) =>
  page.evaluate(([m, t]) => {
    window.__fake.state.errors[m] = t;
  }, [method, text]);
const update = (state, extra = {}) => ({ current: "0.2.3-preview.13", sequence: 34, state, origin: "https://update.invalid", done: 0, total: 0, ...extra });

describe("client-update scheduler", () => {
  test("checks after the first refresh, then every 2 hours, 30 minutes after a failure, never while ready", async () => {
    const scenario = {
      caps: caps(),
      connections: [native("office", "Office")],
      results: { GetClientUpdate: update("idle"), CheckClientUpdate: update("current") },
    };
    const { page } = await browser.open(scenario, { clock: T0 });
    await until(page, () => window.__fake.count("CheckClientUpdate") === 1, null, "the first check");
    await page.clock.fastForward(7_200_000 - 120_000);
    await page.clock.runFor(60_000);
    assert.equal(await count(page, "CheckClientUpdate"), 1);
    await page.clock.runFor(120_000);
    await until(page, () => window.__fake.count("CheckClientUpdate") === 2, null, "the check 2 hours later");

    // A failing check is retried 30 minutes later.
    await setError(page, "CheckClientUpdate", "update feed HTTP 503");
    // (the jump fires the due minute tick, which runs the check at once)
    await page.clock.fastForward(7_200_000);
    await until(page, () => window.__fake.count("CheckClientUpdate") === 3, null, "the failing check");
    await page.clock.fastForward(1_800_000 - 90_000);
    await page.clock.runFor(60_000);
    assert.equal(await count(page, "CheckClientUpdate"), 3);
    await page.clock.runFor(120_000);
    await until(page, () => window.__fake.count("CheckClientUpdate") === 4, null, "the retry");

    // A downloaded update is left alone.
    await setResult(page, "GetClientUpdate", update("ready", { version: "0.2.4" }));
    await page.clock.fastForward(1_800_000);
    await page.clock.runFor(60_000);
    await until(page, () => window.__fake.count("GetClientUpdate") > 0, null, "a read");
    await page.clock.fastForward(7_200_000);
    await page.clock.runFor(120_000);
    assert.equal(await count(page, "CheckClientUpdate"), 4);
    await shows(page, "更新已就绪");
    await page.context().close();
  });
});

describe("settings page", () => {
  test("tabs, theme, password and the network entry", async () => {
    const scenario = {
      caps: caps(),
      account: { user: "admin", password: "an old password" },
      results: { GetClientUpdate: update("available", { version: "0.2.4", origin: "https://update.invalid" }) },
    };
    const { page } = await browser.open(scenario);
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await shows(page, "本机偏好与登录方式");
    await page.getByLabel("界面主题").selectOption("dark");
    await until(page, () => window.__fake.calls.some((c) => c.method === "SetTheme" && c.args[0] === "dark"), null, "SetTheme");

    await page.getByRole("tab", { name: "本机登录" }).click();
    await shows(page, "更新本机密码");
    await page.locator("#settings-password").fill("a new long password");
    await page.locator("#settings-confirm").fill("a different password");
    await page.getByRole("button", { name: "更新本机密码" }).click();
    await shows(page, "操作失败");
    assert.equal(await count(page, "SetPassword"), 0);
    await page.locator("#settings-confirm").fill("a new long password");
    await page.getByRole("button", { name: "更新本机密码" }).click();
    await until(page, () => window.__fake.count("SetPassword") === 1, null, "SetPassword");
    const [call] = await page.evaluate(() => window.__fake.calls.filter((c) => c.method === "SetPassword"));
    assert.deepEqual(call.args, ["admin", "a new long password"]);

    await page.getByRole("tab", { name: "网络组件" }).click();
    await shows(page, "tarnvex up|down|status <连接名>");
    await shows(page, "Corvane 系统服务");

    await page.getByRole("tab", { name: "版本与更新" }).click();
    await shows(page, "发现新版本");
    await shows(page, "0.2.4");
    await page.getByRole("button", { name: "下载更新" }).click();
    await until(page, () => window.__fake.count("DownloadClientUpdate") === 1, null, "DownloadClientUpdate");
    await page.context().close();
  });

  test("a failed check shows the user's message, the component's words behind 详情", async () => {
    const raw = 'Get "https://updates.example.net/updates/access/windows-amd64-preview.json": Could not resolve host: updates.example.net';
    const scenario = { caps: caps(), results: { GetClientUpdate: update("error", { error: raw }) }, errors: { CheckClientUpdate: raw } };
    const { page } = await browser.open(scenario);
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("tab", { name: "版本与更新" }).click();
    await shows(page, "无法连接更新服务，请检查网络后重试。");
    assert.ok(!(await page.locator(".card").innerText()).includes("Could not resolve"), "no raw text on the card");
    await page.locator(".card .alert .link").click();
    await until(page, (r) => document.querySelector(".full-text")?.textContent === r, raw, "the raw text in the full-text dialog");
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".dialog"), null, "the dialog to close");
    await page.getByRole("button", { name: "检查更新" }).click();
    await shows(page, "操作失败");
    await page.locator(".error-chip").click();
    await until(page, () => document.querySelector(".full-text")?.textContent.startsWith("无法连接更新服务，请检查网络后重试。"), null, "the chip's text");
    await page.context().close();
  });

  test("the install dialog calls the desktop and stays open on failure", async () => {
    const scenario = {
      caps: caps(),
      results: { GetClientUpdate: update("ready", { version: "0.2.4" }) },
      errors: { InstallClientUpdate: "请先使用客户端安装向导，再安装在线更新" },
    };
    const { page } = await browser.open(scenario);
    await page.getByRole("button", { name: "更新已就绪" }).click();
    await page.getByRole("button", { name: "安装更新" }).click();
    await shows(page, "安装已核验的 0.2.4，界面将退出。后台连接继续运行。");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "取消");
    await page.getByRole("button", { name: "退出界面并安装" }).click();
    await until(page, () => window.__fake.count("InstallClientUpdate") === 1, null, "InstallClientUpdate");
    await shows(page, "操作失败");
    await shows(page, "退出界面并安装");
    await page.context().close();
  });
});

describe("activity page and engine card", () => {
  test("labels, fallbacks and highlighted failures", async () => {
    const scenario = {
      caps: caps(),
      connections: [native("office", "Office")],
      activity: {
        events: [
          { time: "2026-12-14T08:00:00Z", action: "connection-up", profile: "office", result: "failed" },
          { time: "2026-12-14T07:00:00Z", action: "runtime-upgrade", profile: "gone", result: "rolled-back" },
          { time: "2026-12-14T06:00:00Z", action: "brand-new-action", profile: "", result: "odd-result" },
        ],
        warning: "",
      },
    };
    const { page } = await browser.open(scenario, { height: 900 });
    await page.getByRole("button", { name: "运行记录", exact: true }).click();
    await shows(page, "Office · 请求连接 · 失败");
    await shows(page, "gone · 升级网络组件 · 已回滚");
    await shows(page, "brand-new-action · odd-result");
    assert.equal(await page.locator(".activity-row.failed").count(), 1);
    await page.context().close();

    const empty = await browser.open({ caps: caps(), activity: { events: [] } });
    await empty.page.getByRole("button", { name: "运行记录", exact: true }).click();
    await shows(empty.page, "暂无记录；后续本机操作将自动保存。");
    await empty.page.context().close();
  });

  test("engine card: rolled-back error and the confirm dialog", async () => {
    const record = { profile: "office", current: "1.0.0", state: "error", origin: "https://update.invalid", error: "受保护更新器未提交；请检查连接与回滚记录", done: 0, total: 0, receipt: { state: "rolled-back" } };
    const scenario = {
      caps: caps(),
      connections: [native("office", "Office")],
      results: { GetRuntimeUpdate: record, CheckRuntimeUpdate: { ...record, state: "ready", error: undefined, receipt: undefined, version: "1.1.0" } },
    };
    const { page } = await browser.open(scenario);
    await page.locator(".conn-entry", { hasText: "Office" }).click();
    await page.getByRole("tab", { name: "诊断" }).click();
    await shows(page, "升级未完成，已恢复旧组件；请核对连接状态");
    await setResult(page, "GetRuntimeUpdate", { ...record, state: "ready", error: "", receipt: null, version: "1.1.0" });
    await page.getByRole("button", { name: "检查网络组件更新" }).click();
    await shows(page, "网络组件已核验，可以升级");
    await page.getByRole("button", { name: "升级并验证" }).click();
    await shows(page, "Office将短暂断开并建立全新会话。");
    await page.getByRole("button", { name: "确认升级当前连接" }).click();
    await until(page, () => window.__fake.count("InstallRuntimeUpdate") === 1, null, "InstallRuntimeUpdate");
    await page.context().close();
  });
});
