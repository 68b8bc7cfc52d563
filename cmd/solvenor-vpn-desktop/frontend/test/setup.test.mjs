// The setup flow, the invitation checker and the auto-connect scheduler:
// pure helpers under node, the built page in headless chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { button, calls, caps, count, launch, native, pause, shows, until } from "./harness.mjs";
import { autoConnectBackoffMs, autoConnectCandidates, pausesAutoConnect, pickAutoConnect } from "../src/enrollment-model.js";

const fingerprint = (id) => id.charCodeAt(0).toString(16).padStart(2, "0").repeat(32);
const view = (id, stage, extra = {}) => ({
  id,
  request_path: "",
  client_fingerprint: fingerprint(id),
  address: "vpn.example.net:4433",
  stage,
  ...extra,
});
// A listed connection with an unfinished enrollment.
const enrolling = (id, name, extra = {}) => ({
  profile: { id, name },
  installed: false,
  available: false,
  enrollment: view(id, "saved-request", extra),
});

describe("auto-connect helpers", () => {
  test("which failures pause and how long the others wait", () => {
    const table = [
      ["invitation rejected, expired or already used", true],
      ["Operator DENIED the request", true],
      ["申请身份不一致，已停止自动接入", true],
      ["本机已准备的网络服务暂不可用；已暂停自动接入，请检查安全软件隔离记录，不会重复提权或重建身份", true],
      ["enrollment pin mismatch: Signature invalid", true],
      ["dial tcp 192.0.2.1:443: connection refused", false],
      ["context deadline exceeded", false],
      ["", false],
    ];
    for (const [message, pauses] of table) assert.equal(pausesAutoConnect(message), pauses, message);
    assert.deepEqual([1, 2, 3, 4, 5, 30].map(autoConnectBackoffMs), [10000, 20000, 40000, 60000, 60000, 60000]);
  });

  test("candidates and the round-robin pick", () => {
    const a = view("a", "pending", { auto_connect: true });
    const b = view("b", "pending", { auto_connect: true });
    const listed = [
      { profile: { id: "a" }, installed: false, enrollment: a },
      { profile: { id: "m" }, installed: false, enrollment: view("m", "pending") },
      { profile: { id: "i" }, installed: true, enrollment: view("i", "pending", { auto_connect: true }) },
      { profile: { id: "b" }, installed: false, enrollment: b },
    ];
    const current = view("c", "pending", { auto_connect: true });
    assert.deepEqual(autoConnectCandidates(listed, current).map((v) => v.id), ["c", "a", "b"]);
    assert.deepEqual(autoConnectCandidates(listed, a).map((v) => v.id), ["a", "b"]);
    assert.deepEqual(autoConnectCandidates(listed, view("m", "pending")).map((v) => v.id), ["a", "b"]);

    const none = new Map();
    const pick = (list, last, entries = none, now = 1000) => pickAutoConnect(list, last, entries, now)?.id ?? null;
    assert.equal(pick([a, b], null), "a");
    assert.equal(pick([a, b], "a"), "b");
    assert.equal(pick([a, b], "b"), "a");
    assert.equal(pick([a, b], "gone"), "a");
    assert.equal(pick([], null), null);
    assert.equal(pick([a, b], "a", new Map([["b", { next: 1001, failures: 1, paused: false }]])), "a", "b waits");
    assert.equal(pick([a, b], "a", new Map([["b", { next: 1000, failures: 1, paused: false }]])), "b", "b's time has come");
    assert.equal(pick([a, b], "a", new Map([["b", { next: 0, failures: 0, paused: true }]])), "a", "b is paused");
    assert.equal(pick([a, view("b", "installed", { auto_connect: true })], "a"), "a");
    assert.equal(pick([a, view("b", "local-service-unavailable", { auto_connect: true })], "a"), "a");
    assert.equal(pick([view("a", "pending")], null), null);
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
const currentStep = (page) => page.locator('[aria-label="接入步骤"] [aria-current="step"]').textContent();
const alertText = (page) => page.locator(".setup-card [role=alert]").innerText();

async function openSetupOf(page, name) {
  await page.locator(".conn-entry", { hasText: name }).click();
  await until(page, () => document.querySelector(".setup-page") !== null, null, "the setup page");
}

describe("setup flow", () => {
  test("joining: an empty code calls nothing, a cancelled file dialog says so, the trimmed code joins; checks every 5 s until approval; install", async () => {
    const id = "vpn-0123456789ab";
    const { page } = await browser.open(
      { caps: caps(), connections: [], errors: { ImportInvitation: "已取消导入" }, results: { RefreshInvitedConnection: view(id, "pending") } },
      { clock: T0 },
    );
    await button(page, "＋ 新增连接").click();
    await page.locator("button.choice", { hasText: "管理员邀请" }).click();
    await shows(page, "使用管理员的邀请加入");
    assert.equal(await currentStep(page), "1输入邀请");
    assert.equal(await page.locator(".dialog").count(), 0);

    await page.getByLabel("连接名称").fill("Lab");
    await page.getByLabel("邀请码").fill("  \n ");
    await button(page, "申请接入").click();
    await shows(page, "请粘贴管理员提供的完整邀请码，或选择导入邀请文件");
    assert.equal(await count(page, "JoinInvitedConnection"), 0);

    await button(page, "导入邀请文件…").click();
    // A cancelled file picker is said quietly: no failure chip, no alert.
    await until(page, () => document.querySelector("#setup-note")?.innerText === "已取消导入", null, "the cancelled dialog's text");
    assert.equal(await page.locator(".error-chip, .setup-card [role=alert]").count(), 0);
    assert.deepEqual((await calls(page, "ImportInvitation")).map((c) => c.args), [["", "Lab"]]);

    await setResult(page, "JoinInvitedConnection", view(id, "pending"));
    await page.getByLabel("邀请码").fill("  solvenor://invite?id=1  ");
    await button(page, "申请接入").click();
    await shows(page, "等待管理员批准");
    assert.deepEqual((await calls(page, "JoinInvitedConnection")).map((c) => c.args), [["", "Lab", "solvenor://invite?id=1"]]);
    assert.equal(await currentStep(page), "2管理员批准");
    await shows(page, fingerprint(id));
    await shows(page, "每 5 秒自动检查批准结果");

    await pause(page);
    const before = await count(page, "RefreshInvitedConnection");
    await page.clock.runFor(10000);
    assert.deepEqual((await calls(page, "RefreshInvitedConnection")).slice(before).map((c) => c.args), [[id], [id]]);

    await setResult(page, "RefreshInvitedConnection", view(id, "verified-needs-install", { local_ip: "10.77.0.2", peer_ip: "10.77.0.1" }));
    await page.clock.runFor(5000);
    await shows(page, "已批准，可以连接");
    await shows(page, "此申请尚未完成组件准备，需要一次系统授权。");
    await shows(page, "10.77.0.1");
    assert.equal(await currentStep(page), "3连接网络");
    const checks = await count(page, "RefreshInvitedConnection");
    await page.clock.runFor(15000);
    assert.equal(await count(page, "RefreshInvitedConnection"), checks, "no checks once approved");

    await page.evaluate((c) => (window.__fake.state.connections = [c]), native(id, "Lab"));
    await setResult(page, "InstallInvitedConnection", { id, stage: "connected" });
    await button(page, "安装并连接").click();
    await until(page, () => document.querySelector(".conn-page h1")?.innerText === "Lab", null, "the connection page");
    assert.deepEqual((await calls(page, "InstallInvitedConnection")).map((c) => c.args), [[id]]);
    await page.context().close();
  });

  test("a failed check pauses the checks until 重试检查; leaving the page cancels a running check and drops its result", async () => {
    const long = "连接超时".repeat(50);
    const { page } = await browser.open(
      { caps: caps(), connections: [enrolling("lab", "Lab")], errors: { RefreshInvitedConnection: long } },
      { clock: T0 },
    );
    await openSetupOf(page, "Lab");
    await shows(page, "暂时无法确认接入状态");
    assert.equal(await alertText(page), long.slice(0, 130) + "…");
    await shows(page, "自动检查已暂停");
    assert.deepEqual((await calls(page, "RefreshInvitedConnection")).map((c) => c.args), [["lab"]]);
    await pause(page);
    await page.clock.runFor(20000);
    assert.equal(await count(page, "RefreshInvitedConnection"), 1, "paused");

    await setResult(page, "RefreshInvitedConnection", view("lab", "activating"));
    await button(page, "重试检查").click();
    await shows(page, "管理员正在启用连接");
    assert.equal(await page.locator(".setup-card [role=alert]").count(), 0);
    await page.clock.runFor(5000);
    assert.equal(await count(page, "RefreshInvitedConnection"), 3, "automatic checks again");

    await page.evaluate(() => window.__fake.hold("RefreshInvitedConnection"));
    await button(page, "检查批准状态").click();
    await until(page, () => document.getElementById("setup-check")?.disabled && document.getElementById("setup-check").innerText === "正在检查…");
    await shows(page, "正在核对服务器状态…");
    await page.getByRole("button", { name: "全部资源" }).click();
    await until(page, () => window.__fake.count("CancelInvitationCheck") === 1, null, "the cancel");
    assert.deepEqual((await calls(page, "CancelInvitationCheck"))[0].args, ["lab"]);
    await page.evaluate((v) => window.__fake.release("RefreshInvitedConnection", { result: v }), view("lab", "verified-needs-install"));
    await openSetupOf(page, "Lab");
    // The entry's own check starts once the cancelled one has ended; the
    // dropped approval never showed.
    await until(page, () => window.__fake.count("RefreshInvitedConnection") === 5, null, "the entry's check");
    await shows(page, "管理员正在启用连接");
    await page.context().close();
  });

  test("an unavailable local service offers the resume, which picks the checks up again", async () => {
    const serviceError = "本机申请服务不可用，请点击恢复申请服务";
    const unavailable = view("lab", "local-service-unavailable", { service_error: serviceError });
    const { page } = await browser.open(
      { caps: caps(), connections: [enrolling("lab", "Lab")], results: { RefreshInvitedConnection: unavailable, ResumeInvitedConnection: view("lab", "pending") } },
      { clock: T0 },
    );
    await openSetupOf(page, "Lab");
    await shows(page, "本机申请服务未就绪");
    await shows(page, "本机申请服务不可用，已暂停自动检查");
    assert.equal(await alertText(page), serviceError);
    await pause(page);
    await page.clock.runFor(15000);
    assert.equal(await count(page, "RefreshInvitedConnection"), 1, "no automatic checks");
    await button(page, "恢复申请服务").click();
    await shows(page, "等待管理员批准");
    assert.deepEqual((await calls(page, "ResumeInvitedConnection")).map((c) => c.args), [["lab"]]);
    await setResult(page, "RefreshInvitedConnection", view("lab", "pending"));
    await page.clock.runFor(5000);
    assert.equal(await count(page, "RefreshInvitedConnection"), 2);
    await page.context().close();
  });
});

describe("auto-connect", () => {
  test("an automatic enrollment's failures back off 10, 20, 40, then 60 s", async () => {
    const { page } = await browser.open(
      { caps: caps(), connections: [enrolling("lab", "Lab", { auto_connect: true })], errors: { RefreshInvitedConnection: "dial tcp: connection refused" } },
      { clock: T0 },
    );
    await pause(page);
    await shows(page, "Lab");
    await page.clock.runFor(200000);
    const times = (await calls(page, "RefreshInvitedConnection")).map((c) => c.at);
    assert.deepEqual(
      times.slice(1).map((t, i) => t - times[i]),
      [10000, 20000, 40000, 60000, 60000],
    );
    await page.context().close();
  });

  test("two automatic enrollments alternate", async () => {
    const { page } = await browser.open(
      {
        caps: caps(),
        connections: [enrolling("alpha", "Alpha", { auto_connect: true }), enrolling("bravo", "Bravo", { auto_connect: true })],
        perId: { RefreshInvitedConnection: { alpha: view("alpha", "pending", { auto_connect: true }), bravo: view("bravo", "pending", { auto_connect: true }) } },
      },
      { clock: T0 },
    );
    await pause(page);
    await shows(page, "Bravo");
    const before = await count(page, "RefreshInvitedConnection");
    await page.clock.runFor(20000);
    const order = (await calls(page, "RefreshInvitedConnection")).slice(before).map((c) => c.args[0]);
    assert.ok(order.length >= 4, `four ticks: ${order}`);
    for (let i = 1; i < order.length; i += 1) assert.notEqual(order[i], order[i - 1], `alternating: ${order}`);
    await page.context().close();
  });

  test("a denial pauses the enrollment and 重试检查 resumes it; a changed identity stops it", async () => {
    const { page } = await browser.open(
      {
        caps: caps(),
        connections: [enrolling("lab", "Lab", { auto_connect: true })],
        errors: { RefreshInvitedConnection: "claim Denied by the operator" },
      },
      { clock: T0 },
    );
    await openSetupOf(page, "Lab");
    await shows(page, "暂时无法确认接入状态");
    await shows(page, "claim Denied by the operator");
    await shows(page, "重试检查");
    await pause(page);
    await page.clock.runFor(120000);
    assert.equal(await count(page, "RefreshInvitedConnection"), 1, "paused");

    await setResult(page, "RefreshInvitedConnection", view("lab", "pending", { auto_connect: true }));
    await button(page, "重试检查").click();
    await shows(page, "等待管理员批准");
    assert.equal(await count(page, "RefreshInvitedConnection"), 2);
    await page.clock.runFor(10000);
    assert.ok((await count(page, "RefreshInvitedConnection")) > 2, "ticks again");

    await setResult(page, "RefreshInvitedConnection", { ...view("lab", "pending", { auto_connect: true }), client_fingerprint: "f".repeat(64) });
    await page.clock.runFor(10000);
    await shows(page, "申请身份不一致，已停止自动接入");
    await shows(page, "暂时无法确认接入状态");
    const stopped = await count(page, "RefreshInvitedConnection");
    await page.clock.runFor(120000);
    assert.equal(await count(page, "RefreshInvitedConnection"), stopped, "stopped");
    await page.context().close();
  });

  test("an approved prepared enrollment completes by itself and the page moves to its connection", async () => {
    const approved = view("lab", "verified-needs-install", { auto_connect: true, prepared: true, local_ip: "10.77.0.2", peer_ip: "10.77.0.1" });
    const { page } = await browser.open(
      { caps: caps(), connections: [enrolling("lab", "Lab", { auto_connect: true })], results: { RefreshInvitedConnection: approved }, held: ["CompletePreparedInvitation"] },
      { clock: T0 },
    );
    await openSetupOf(page, "Lab");
    await until(page, () => window.__fake.waiting("CompletePreparedInvitation") === 1, null, "the completion");
    assert.equal(await button(page, "返回连接").isDisabled(), true, "busy while it completes");
    await pause(page);
    // A window-state event meanwhile drops the outcome but not the page's
    // ability to act.
    await page.evaluate(() => window.__fake.emit("solvenor:window-state"));
    await page.evaluate((v) => window.__fake.release("CompletePreparedInvitation", { result: v }), { ...approved, stage: "installed" });
    await until(page, () => document.querySelector('[data-act="setup-back"]')?.disabled === false, null, "busy cleared");
    assert.equal(await page.locator(".setup-page").count(), 1, "the dropped outcome moved nothing");

    await page.evaluate((c) => {
      window.__fake.state.results.CompletePreparedInvitation = { id: "lab", stage: "installed" };
      window.__fake.state.connections = [c];
    }, native("lab", "Lab"));
    await page.clock.runFor(5000);
    await until(page, () => document.querySelector(".conn-page h1")?.innerText === "Lab", null, "the connection page");
    assert.deepEqual((await calls(page, "CompletePreparedInvitation")).map((c) => c.args), [["lab"], ["lab"]]);
    assert.equal(await count(page, "InstallInvitedConnection"), 0);
    await page.context().close();
  });
});
