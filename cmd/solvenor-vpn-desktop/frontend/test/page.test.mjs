// The built page in headless chromium, against the fake App.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { button, calls, caps, count, launch, native, pause, shows, text, until } from "./harness.mjs";
import { nativeRoutes } from "./views-fixture.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const T0 = new Date("2026-12-14T08:00:00Z").getTime();

// Opens a connection's page from the sidebar.
async function select(page, name) {
  await page.locator(".conn-entry", { hasText: name }).click();
  await until(page, () => document.querySelector(".conn-page, .empty-page") !== null, null, "the connection page");
}

describe("boot and login", () => {
  test("fake offers exactly the desktop's method table", async () => {
    assert.ok(browser.names.includes("ChangeConnection"));
    assert.equal(new Set(browser.names).size, browser.names.length);
    const { page } = await browser.open({ caps: caps() });
    assert.deepEqual(await page.evaluate(() => Object.keys(window.App)), browser.names);
    await page.context().close();
  });

  test("without the bound object the page says so and waits", async () => {
    const { page } = await browser.open({ noBinding: true });
    await shows(page, "正在连接本机管理服务…");
    await shows(page, "本机应用接口不可用。请打开 Corvane Access应用。");
    await page.context().close();
  });

  test("a long error is cut in the bar and paged in the full-text dialog", async () => {
    const long = "错".repeat(650);
    const { page } = await browser.open({ caps: caps(), errors: { Capabilities: long } });
    await shows(page, "正在连接本机管理服务…");
    assert.equal(await page.locator(".error-text").innerText(), "错".repeat(100) + "…");
    await button(page, "详情").click();
    const pageText = () => page.locator(".full-text").innerText();
    assert.equal(await pageText(), "错".repeat(300));
    assert.equal(await page.locator(".dialog .pager-text").innerText(), "1 / 3");
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByRole("button", { name: "下一页" }).click();
    assert.equal(await pageText(), "错".repeat(50));
    await page.getByRole("button", { name: "复制完整信息" }).click();
    assert.equal(await until(page, () => navigator.clipboard.readText()), long);
    // Closing the dialog also clears the error text.
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".dialog") && !document.querySelector(".error-bar"), null, "the dialog to close");
    await page.context().close();
  });

  test("first run: a differing confirmation calls nothing; the typed name is trimmed for both calls", async () => {
    const { page } = await browser.open({
      caps: caps({ unlocked: false, password_configured: false, username: undefined }),
      connections: [native("office", "Office")],
    });
    await shows(page, "设置本机登录");
    const password = "correct horse battery";
    await page.getByLabel("用户名").fill("  admin  ");
    await page.getByLabel("密码", { exact: true }).fill(password);
    await page.getByLabel("确认密码").fill(password + "!");
    await button(page, "创建本机账户").click();
    await shows(page, "两次密码不一致");
    assert.equal(await count(page, "SetPassword"), 0);
    assert.equal(await count(page, "UnlockPassword"), 0);

    await page.getByLabel("确认密码").fill(password);
    await button(page, "创建本机账户").click();
    await shows(page, "我的网络");
    const log = await calls(page);
    const setAt = log.findIndex((c) => c.method === "SetPassword");
    assert.deepEqual(log[setAt].args, ["admin", password]);
    assert.deepEqual([log[setAt + 1].method, log[setAt + 1].args], ["UnlockPassword", ["admin", password]]);
    assert.equal(log[setAt + 2].method, "Connections");
    await page.context().close();
  });

  test("a failed login shows the desktop's text in the error bar", async () => {
    const { page } = await browser.open({ caps: caps({ unlocked: false }), account: { user: "admin", password: "secret-secret" } });
    await shows(page, "登录到 Corvane");
    assert.equal(await page.getByLabel("用户名").inputValue(), "admin");
    await page.getByLabel("密码").fill("wrong");
    await button(page, "登录").click();
    await shows(page, "用户名或密码错误");
    // The typed password is kept for another try.
    assert.equal(await page.getByLabel("密码").inputValue(), "wrong");
    await page.context().close();
  });
});

describe("refresh and timers", () => {
  test("refresh every 3 s, paused while a dialog is open, busy or hidden", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] }, { clock: T0 });
    await shows(page, "Office");
    await pause(page);
    const base = await count(page, "Connections");
    await page.clock.runFor(9000);
    assert.equal((await count(page, "Connections")) - base, 3, "three refreshes in 9 s");

    // A dialog holds the timer back.
    await button(page, "＋ 新增连接").click();
    let n = await count(page, "Connections");
    await page.clock.runFor(9000);
    assert.equal(await count(page, "Connections"), n, "no refresh while a dialog is open");
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".dialog"));

    // So does a running action.
    await select(page, "Office");
    await page.evaluate(() => window.__fake.hold("ChangeConnection"));
    await button(page, "连接").click();
    await until(page, () => window.__fake.waiting("ChangeConnection") === 1);
    n = await count(page, "Connections");
    await page.clock.runFor(9000);
    assert.equal(await count(page, "Connections"), n, "no refresh while busy");
    await page.evaluate(() => window.__fake.release("ChangeConnection"));
    await until(page, (m) => window.__fake.count("Connections") > m, n, "the action's refresh");

    // And a hidden page.
    await page.evaluate(() => (window.__visibility = "hidden"));
    n = await count(page, "Connections");
    await page.clock.runFor(9000);
    assert.equal(await count(page, "Connections"), n, "no refresh while hidden");
    await page.evaluate(() => (window.__visibility = "visible"));
    await page.clock.runFor(3000);
    assert.equal(await count(page, "Connections"), n + 1);
    await page.context().close();
  });

  test("a refresh that changes only traffic updates the flow bar in place", async () => {
    const office = native("office", "Office", {
      status: { state: "connected", route_health: { state: "healthy", checked_at: "2026-12-14T08:00:00Z" } },
      traffic: { available: true, rate_ready: false, rx_bytes: 2048, tx_bytes: 10 },
    });
    const { page } = await browser.open({ caps: caps(), connections: [office] }, { clock: T0 });
    await shows(page, "Office");
    await select(page, "Office");
    await pause(page);
    assert.equal(await page.locator("#flow-rx").innerText(), "采样中");
    await page.evaluate(() => (document.querySelector(".conn-heading").dataset.kept = "yes"));
    await page.evaluate(() => {
      const c = window.__fake.state.connections[0];
      c.traffic = { available: true, rate_ready: true, rx_bytes: 5 * 1024 * 1024, tx_bytes: 10, rx_bytes_per_second: 1536, tx_bytes_per_second: 0 };
      c.status.route_health.checked_at = "2026-12-14T08:00:03Z";
    });
    await page.clock.runFor(3000);
    await until(page, () => document.querySelector("#flow-rx").textContent === "1.5 KiB/s", null, "the new rate");
    assert.equal(await page.locator("#flow-rx-total").innerText(), "5.0 MiB");
    assert.equal(await page.locator(".conn-heading").getAttribute("data-kept"), "yes", "not re-rendered");
    assert.match(await page.locator("#refresh-time").innerText(), /^最近更新 08:00:0\d$/);

    await page.evaluate(() => (window.__fake.state.connections[0].status.state = "reconnecting"));
    await page.clock.runFor(3000);
    await until(page, () => !document.querySelector(".conn-heading[data-kept]"), null, "a re-render");
    await shows(page, "断开连接");
    await page.context().close();
  });

  test("a window-state event while unlocked re-reads and drops the stale refresh", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] }, { clock: T0 });
    await shows(page, "Office");
    await pause(page);
    await page.evaluate(() => window.__fake.hold("Connections"));
    await page.clock.runFor(3000);
    await until(page, () => window.__fake.waiting("Connections") === 1);
    const capsBefore = await count(page, "Capabilities");
    await page.evaluate(() => window.__fake.emit("solvenor:window-state"));
    await until(page, (n) => window.__fake.count("Capabilities") === n + 1, capsBefore);
    await page.evaluate(() =>
      window.__fake.release("Connections", { result: [{ profile: { id: "stale", name: "Stale" }, status: { state: "down" }, available: true }] }),
    );
    await page.clock.runFor(100);
    assert.ok(!(await text(page)).includes("Stale"), "the stale result is dropped");
    await page.clock.runFor(3000);
    await shows(page, "Office");
    await page.context().close();
  });

  test("a window-state event that finds the window locked shows the login and drops the dialog and busy state", async () => {
    const { page } = await browser.open({
      caps: caps(),
      account: { user: "admin", password: "secret-secret" },
      connections: [native("office", "Office")],
    });
    await shows(page, "Office");
    await page.getByRole("button", { name: "删除连接：Office" }).click();
    await page.evaluate(() => window.__fake.hold("RemoveProfile"));
    await button(page, "断开并删除").click();
    await shows(page, "正在删除…");
    await page.evaluate(() => {
      window.__fake.state.caps.unlocked = false;
      window.__fake.emit("solvenor:window-state");
    });
    await shows(page, "登录到 Corvane");
    assert.equal(await page.locator(".dialog").count(), 0);
    assert.equal(await page.getByRole("button", { name: "登录" }).isEnabled(), true, "busy was cleared");
    // The removal's late answer no longer speaks for the page.
    await page.evaluate(() => window.__fake.release("RemoveProfile", { error: "late failure" }));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.ok(!(await text(page)).includes("late failure"));
    await page.getByLabel("密码").fill("secret-secret");
    await button(page, "登录").click();
    await shows(page, "我的网络");
    await page.context().close();
  });

  test("the title-bar lock locks and a refresh in flight is dropped", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] }, { clock: T0 });
    await shows(page, "Office");
    await pause(page);
    await page.evaluate(() => window.__fake.hold("Connections"));
    await page.clock.runFor(3000);
    await until(page, () => window.__fake.waiting("Connections") === 1);
    await button(page, "锁定").click();
    await shows(page, "登录到 Corvane");
    await page.evaluate(() => window.__fake.release("Connections"));
    await page.clock.runFor(100);
    assert.ok(!(await text(page)).includes("Office"));
    assert.equal(await count(page, "Lock"), 1);
    await page.context().close();
  });
});

describe("connection views", () => {
  test("connect sends ChangeConnection(id, \"up\") and then a refresh; stopping disables the button", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] });
    await shows(page, "Office");
    await select(page, "Office");
    await button(page, "连接").click();
    await until(page, () => window.__fake.count("ChangeConnection") === 1);
    await until(page, () => {
      const log = window.__fake.calls;
      const at = log.findIndex((c) => c.method === "ChangeConnection");
      return log.slice(at + 1).some((c) => c.method === "Connections");
    }, null, "a refresh after the connect");
    const change = (await calls(page, "ChangeConnection"))[0];
    assert.deepEqual(change.args, ["office", "up"]);

    await page.evaluate(() => (window.__fake.state.connections[0].status.state = "stopping"));
    await page.getByRole("tab", { name: "诊断" }).click();
    await button(page, "刷新").click();
    await shows(page, "正在断开");
    assert.equal(await button(page, "断开连接").isDisabled(), true);
    await page.context().close();
  });

  test("a profile name with markup shows as text", async () => {
    const name = "<img src=x onerror=alert(1)>";
    const { page, dialogs } = await browser.open({ caps: caps(), connections: [native("office", name)] });
    await shows(page, name);
    await select(page, name);
    assert.equal(await page.locator(".conn-title h1").innerText(), name);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(dialogs, []);
    await page.context().close();
  });

  test("the content-security policy blocks inline script", async () => {
    const { page } = await browser.open({ caps: caps() });
    await shows(page, "我的网络");
    const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
    assert.match(policy, /script-src 'self';/);
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve({ ran: window.__inlineRan === true, directive: e.effectiveDirective }), {
            once: true,
          });
          const script = document.createElement("script");
          script.textContent = "window.__inlineRan = true;";
          document.body.appendChild(script);
        }),
    );
    assert.deepEqual(outcome, { ran: false, directive: "script-src-elem" });
    await page.context().close();
  });

  test("labels of state, route health and policy appear on the page", async () => {
    const office = native("office", "Office", {
      status: { state: "degraded", session_id: "s1", curve: "X25519MLKEM768", route_health: { state: "conflict", repairs: 2 } },
      policy_status: { stage: "revoked", installed_revision: 3, control_revision: 4, control_state: "revoked", session_confirmed: false },
    });
    const { page } = await browser.open({ caps: caps(), connections: [office] });
    await shows(page, "Office");
    await select(page, "Office");
    await shows(page, "路由冲突 · 未覆盖手动路由或其他隧道，请检查“全部资源 → 路由”。 已安全恢复 2 次。");
    await page.getByRole("tab", { name: "连接" }).click();
    await shows(page, "路由异常");
    await shows(page, "已认证 · 路由需核对");
    await page.getByRole("tab", { name: "身份与加密" }).click();
    await shows(page, "此设备授权已撤销");
    await shows(page, "v4 · 撤销");
    await shows(page, "保持断开，等待管理员签发更高版本的有效授权。");
    // Arrow keys move along the tabs.
    await page.getByRole("tab", { name: "身份与加密" }).press("ArrowRight");
    await until(page, () => document.activeElement?.id === "conn-tab-diagnostics", null, "the diagnostics tab focused");
    await shows(page, "运行状态");
    await page.context().close();
  });

  test("an unavailable connection on Windows offers check and then repair; the status command is the engine's", async () => {
    const office = native("office", "Office", { available: false, error: "pipe not found" });
    const { page } = await browser.open({
      caps: caps(),
      connections: [office],
      results: { CheckConnection: { profile: "office", state: "repairable", detail: "服务注册缺失", repairable: true } },
    });
    await shows(page, "Office");
    await select(page, "Office");
    await button(page, "检查与修复").click();
    await shows(page, "服务注册缺失");
    assert.equal(await page.getByRole("tab", { name: "诊断" }).getAttribute("aria-selected"), "true");
    await button(page, "修复服务注册").click();
    await until(page, () => window.__fake.count("RepairConnection") === 1);
    await until(page, () => !document.getElementById("app").innerText.includes("修复服务注册"), null, "the kept check forgotten");
    await button(page, "复制状态命令").click();
    assert.equal(await until(page, () => navigator.clipboard.readText()), "tarnvex status office");
    await page.context().close();
  });

  test("a network profile's form: addresses read-only, save waits for the disconnect", async () => {
    const office = native("office", "Office", { status: { state: "connected" } });
    const settings = {
      route_editor_supported: true,
      revision: "r1",
      mode: "client",
      address: "vpn.example.net:4433",
      local_ip: "10.77.0.2",
      peer_ip: "10.77.0.1",
      physical_interface: "",
      session_seconds: 0,
      network_policy: { revision: 7, service_ip: "10.80.0.1", routes: ["10.80.0.0/16"] },
    };
    const { page } = await browser.open({ caps: caps(), connections: [office], results: { ConnectionSettings: settings } });
    await shows(page, "Office");
    await select(page, "Office");
    await page.getByRole("tab", { name: "连接" }).click();
    await button(page, "编辑连接参数").click();
    await shows(page, "连接仍在运行。请先断开此连接，再保存。");
    assert.equal(await page.getByLabel("本机虚拟 IPv4").getAttribute("readonly"), "");
    assert.equal(await page.getByLabel("对端虚拟 IPv4").getAttribute("readonly"), "");
    assert.equal(await page.getByLabel("完整新握手间隔 / 秒").inputValue(), "600");
    assert.equal(await button(page, "保存网络配置").isDisabled(), true);

    await page.evaluate(() => window.__fake.hold("ChangeConnection"));
    await button(page, "断开此连接").click();
    await page.evaluate(() => {
      window.__fake.state.connections[0].status.state = "down";
      window.__fake.release("ChangeConnection");
    });
    await until(page, () => !document.querySelector(".notice"), null, "the running notice to go");
    assert.deepEqual((await calls(page, "ChangeConnection"))[0].args, ["office", "down"]);
    await page.getByLabel("服务器地址 / UDP 端口").fill("vpn2.example.net:4433");
    await button(page, "保存网络配置").click();
    await until(page, () => window.__fake.count("SaveConnectionSettings") === 1);
    const [id, saved] = (await calls(page, "SaveConnectionSettings"))[0].args;
    assert.equal(id, "office");
    assert.deepEqual(saved, { ...settings, address: "vpn2.example.net:4433", session_seconds: 600 });
    await page.context().close();
  });

  test("Escape during a running save leaves the dialog open; the save closes it", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] });
    await shows(page, "Office");
    await select(page, "Office");
    await page.getByRole("button", { name: "编辑连接名称与备注" }).click();
    await page.getByLabel("显示名称").fill("总部");
    await page.evaluate(() => window.__fake.hold("SaveProfile"));
    await button(page, "保存").click();
    await until(page, () => window.__fake.waiting("SaveProfile") === 1);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".dialog").count(), 1);
    await page.evaluate(() => window.__fake.release("SaveProfile"));
    await until(page, () => !document.querySelector(".dialog"), null, "the dialog to close");
    assert.deepEqual((await calls(page, "SaveProfile"))[0].args, [{ id: "office", name: "总部", endpoint: "", note: "" }]);
    await page.context().close();
  });

  test("the native route editor checks the list on the page before it saves", async () => {
    const office = native("office", "Office", { status: { state: "connected" } });
    const { page } = await browser.open({ caps: caps(), connections: [office], results: { GetConnectionRoutes: nativeRoutes } });
    await shows(page, "Office");
    await select(page, "Office");
    await button(page, "编辑路由").click();
    await shows(page, "服务端授权网段：10.80.0.0/16, 10.81.0.0/16");
    const area = page.locator("#route-editor-text");
    assert.equal(await area.getAttribute("readonly"), "", "read-only while following the server");
    await page.getByLabel("使用服务端路由").uncheck();
    // Leaving the field checks the list before any save.
    await area.fill("10.80.1.0/24\n10.80.1.9/24");
    await area.blur();
    await until(page, () => document.getElementById("route-editor-invalid")?.innerText === "存在重复路由，请删除重复项后保存。", null, "the check on leaving");
    assert.equal(await area.getAttribute("aria-invalid"), "true");
    // Typing clears the mark; a format fault shows on leaving again.
    await area.press("End");
    await area.pressSequentially("\n10.1.2.3/08");
    await until(page, () => document.getElementById("route-editor-invalid") === null, null, "the mark cleared");
    await area.blur();
    await shows(page, "格式无效：每行填写一个 IPv4 地址或 CIDR，例如 192.0.2.10/32；不支持默认路由或 IPv6。");
    await area.fill("10.80.1.0/24\n10.80.1.9/24");
    await button(page, "保存并重连").click();
    await shows(page, "存在重复路由，请删除重复项后保存。");
    assert.equal(await count(page, "SaveConnectionRoutes"), 0);
    await area.fill("10.80.1.0/24，10.81.0.9");
    await button(page, "保存并重连").click();
    await until(page, () => window.__fake.count("SaveConnectionRoutes") === 1);
    assert.deepEqual((await calls(page, "SaveConnectionRoutes"))[0].args, ["office", "r1", false, ["10.80.1.0/24", "10.81.0.9"]]);
    await until(page, () => !document.querySelector(".dialog"), null, "the editor to close");
    await page.context().close();
  });

  test("a dialog focuses its cancel button first and Tab wraps inside it", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")] });
    await shows(page, "Office");
    await page.getByRole("button", { name: "删除连接：Office" }).click();
    const focused = () => page.evaluate(() => document.activeElement?.textContent.trim() || document.activeElement?.getAttribute("aria-label"));
    await until(page, () => document.activeElement?.textContent === "取消", null, "the cancel button focused");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "断开并删除");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "关闭对话框");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "断开并删除");
    // The layout behind the dialog takes no input.
    assert.equal(await page.locator(".shell").getAttribute("inert"), "");
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".dialog"));
    assert.equal(await count(page, "RemoveProfile"), 0);
    await page.context().close();
  });

  test("at 600 px the sidebar pages four connections; search filters and keeps the caret", async () => {
    const list = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot"].map((id) => native(id, id.toUpperCase()));
    const { page } = await browser.open({ caps: caps(), connections: list, held: ["ListResources"] }, { height: 600 });
    await shows(page, "ALPHA");
    assert.equal(await page.locator(".conn-entry").count(), 4);
    assert.equal(await page.locator(".sidebar .pager-text").innerText(), "1 / 2");
    const search = page.getByRole("searchbox", { name: "搜索连接" });
    await search.pressSequentially("rl");
    // A re-render from the resource loader while typing: the search box has
    // its focus and caret back before the next key can arrive.
    const during = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const watch = new MutationObserver(() => {
            watch.disconnect();
            resolve([document.activeElement?.id, document.activeElement?.selectionStart]);
          });
          watch.observe(document.getElementById("app"), { childList: true });
          window.__fake.release("ListResources");
        }),
    );
    assert.deepEqual(during, ["connection-search", 2]);
    await search.pressSequentially("i");
    await until(page, () => document.querySelectorAll(".conn-entry").length === 1, null, "one match");
    assert.equal(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart]).then(JSON.stringify), '["connection-search",3]');
    await search.fill("zzz");
    await shows(page, "没有匹配的连接");
    await page.context().close();
  });

  test("a failed action shows the title-bar chip; the theme toggle saves the theme", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")], errors: { ChangeConnection: "此连接正在处理，请稍候" } });
    await shows(page, "Office");
    await select(page, "Office");
    await button(page, "连接").click();
    await shows(page, "操作失败");
    await page.locator(".error-chip").click();
    await shows(page, "此连接正在处理，请稍候");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "切换浅色或深色外观" }).click();
    await until(page, () => document.documentElement.dataset.theme === "dark", null, "the dark theme");
    assert.deepEqual((await calls(page, "SetTheme"))[0].args, ["dark"]);
    await page.context().close();
  });
});

describe("resources, route editors and imports", () => {
  const portal = { id: "a".repeat(32), name: "Portal", type: "web", group: "Ops", address: "10.20.0.10", port: 443, url: "https://10.20.0.10:443/app", favorite: false, authorized: true };
  const shell = { id: "b".repeat(32), name: "Shell", type: "tcp", address: "10.20.0.10", port: 22, favorite: false, authorized: true };
  const directory = (cached, resources = [portal, shell]) => ({ profile: "office", resources, revision: 4, cached });

  test("a cached directory shows first; opening a resource holds every control", async () => {
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")], results: { ListResources: directory(true) } });
    await shows(page, "Portal");
    assert.equal(await page.locator(".resource-permission", { hasText: "缓存目录" }).count(), 2);
    await shows(page, "2 项资源 · 上次保存");
    await page.evaluate((d) => (window.__fake.state.results.ListResources = d), directory(false));
    await button(page, "刷新目录").click();
    await until(page, () => !document.getElementById("app").innerText.includes("上次保存"), null, "the fresh directory");
    assert.equal(await page.locator(".resource-permission").count(), 0);
    assert.deepEqual((await calls(page, "ListResources")).slice(0, 2).map((c) => c.args), [["office", false], ["office", true]]);

    await page.evaluate(() => window.__fake.hold("OpenResource"));
    await button(page, "连接并打开 ↗").click();
    await shows(page, "正在连接…");
    for (const name of ["刷新目录", "连接信息", "正在连接…"]) assert.equal(await button(page, name).isDisabled(), true, name);
    assert.equal(await page.locator("button.star:not([disabled])").count(), 0);
    assert.equal(await page.locator("#resource-channel").isDisabled(), true);
    await page.evaluate((r) => window.__fake.release("OpenResource", { result: r }), portal);
    await until(page, () => !document.getElementById("app").innerText.includes("正在连接…"), null, "the opening to end");
    assert.equal(await button(page, "刷新目录").isDisabled(), false);
    await page.context().close();
  });

  test("route table: a shown lookup line, found or not, takes the room of one row", async () => {
    const rows = Array.from({ length: 8 }, (_, i) => ({ destination: `10.${i}.0.0/16`, interface: "eth0", kind: "system", state: "installed", conflict: false }));
    const snapshot = { rows, warnings: [], captured_at: "2026-12-14T08:00:00Z", partial: false };
    const { page } = await browser.open({ caps: caps(), connections: [native("office", "Office")], results: { ListRoutes: snapshot } }, { height: 720 });
    await shows(page, "全部资源");
    await page.locator("#section-tab-routes").click();
    const shown = (n) => until(page, (m) => document.querySelectorAll(".route-table tr.route-row").length === m, n, `${n} rows`);
    await shown(6);
    for (const lookup of [
      { ip: "10.1.2.3", interface: "eth0" },
      { ip: "10.1.2.3", error: "系统未返回可用路由；可能没有匹配路由、命令不可用或读取超时" },
    ]) {
      await page.evaluate((l) => (window.__fake.state.results.ListRoutes.lookup = l), lookup);
      await page.getByPlaceholder("输入 IPv4 或 IPv6 地址").fill(lookup.ip);
      await button(page, "查询出口").click();
      await until(page, () => document.querySelector(".lookup-line") !== null, null, "the lookup line");
      await shown(5);
      await page.evaluate(() => delete window.__fake.state.results.ListRoutes.lookup);
      await button(page, "刷新路由").click();
      await shown(6);
    }
    await page.context().close();
  });

  test("the WireGuard route editor checks the list before saving", async () => {
    const wg = { ...native("wg-0123456789ab", "Home"), profile: { id: "wg-0123456789ab", name: "Home", protocol: "wireguard" }, wireguard: { state: "down", configuration: { routes: ["10.0.0.0/24"] } } };
    const record = { id: "wg-0123456789ab", name: "Home", revision: "r1", routes: ["10.0.0.0/24"], connected: false };
    const { page } = await browser.open({ caps: caps(), connections: [wg], results: { GetWireGuardRoutes: record } });
    await select(page, "Home");
    await button(page, "编辑路由").click();
    await shows(page, "编辑路由 · Home");
    await shows(page, "1 / 256 条");
    const area = page.locator("#wg-route-text");
    await area.fill("10.0.0.1, 10.0.0.1/32");
    await shows(page, "2 / 256 条");
    // Leaving the field shows the check's message before any save.
    await area.blur();
    await until(page, () => document.getElementById("wg-route-invalid")?.innerText === "存在重复路由，请删除重复项后保存。", null, "the check on leaving");
    assert.equal(await count(page, "SaveWireGuardRoutes"), 0);
    await button(page, "保存路由").click();
    await shows(page, "存在重复路由，请删除重复项后保存。");
    await area.fill("10.0.0.0/24\n10.1.2.3/16");
    await button(page, "保存路由").click();
    await until(page, () => !document.querySelector(".dialog"), null, "the editor to close");
    assert.deepEqual((await calls(page, "SaveWireGuardRoutes")).map((c) => c.args), [["wg-0123456789ab", "r1", ["10.0.0.0/24", "10.1.2.3/16"]]]);
    await page.context().close();
  });

  test("a WireGuard import empties the pasted text and installs only with the DNS consent", async () => {
    const { page } = await browser.open({
      caps: caps(),
      connections: [],
      errors: { ImportWireGuardText: "invalid or duplicate WireGuard field", ImportWireGuard: "已取消导入" },
    });
    await button(page, "＋ 新增连接").click();
    await page.locator("button.choice", { hasText: "WireGuard" }).click();
    await shows(page, "添加 WireGuard 连接");
    // Closing the file picker without a file is said quietly, not as a failure.
    await button(page, "选择配置文件").click();
    await until(page, () => document.getElementById("pick-note")?.innerText === "已取消导入", null, "the cancel note");
    assert.equal(await page.locator(".error-chip, .dialog [role=alert]").count(), 0);
    await page.locator("#wg-entry-name").fill("Home");
    await page.locator("#wg-entry-text").fill("[Interface]\nPrivateKey = secret");
    await button(page, "下一步").click();
    await shows(page, "invalid or duplicate WireGuard field");
    assert.equal(await page.locator("#wg-entry-text").inputValue(), "");

    const draft = { id: "wg-0123456789ab", name: "Home 2", configuration: { address: "10.99.0.2/24", endpoints: ["192.0.2.1:51820"], routes: ["10.77.0.0/24"], dns: ["10.99.0.1"] } };
    await page.evaluate((d) => {
      delete window.__fake.state.errors.ImportWireGuardText;
      window.__fake.state.results.ImportWireGuardText = d;
    }, draft);
    await page.locator("#wg-entry-text").fill("[Interface]\nPrivateKey = secret");
    await button(page, "下一步").click();
    await shows(page, "导入 WireGuard");
    assert.equal(await page.locator("#wg-name").inputValue(), "Home 2", "the draft's name");
    await shows(page, "配置含 DNS：10.99.0.1。本版不接管 DNS，请确认继续使用系统 DNS。");
    assert.equal(await page.locator("#wg-consent").isChecked(), false);
    await button(page, "安装并连接").click();
    assert.equal(await count(page, "InstallWireGuard"), 0);
    await page.locator("#wg-consent").check();
    await button(page, "安装并连接").click();
    await until(page, () => !document.querySelector(".dialog"), null, "the dialog to close");
    assert.deepEqual((await calls(page, "InstallWireGuard")).map((c) => c.args), [["wg-0123456789ab", "Home 2", true]]);
    assert.equal(await count(page, "CancelWireGuardImport"), 0);
    await page.context().close();
  });
});
