// Pictures of every view of the built page, in both themes, at the window's
// first size and (for the pages) at its minimum size, for a person to look
// at. They go to SOLVENOR_SCREENS_DIR (default: "screens" beside the built
// page). Each view is opened the way a user gets there and photographed once
// what it shows has arrived.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { DIST, button, caps, launch, shows, until } from "./harness.mjs";
import { nativeRoutes, office, workspace } from "./views-fixture.mjs";

const DIR = process.env.SOLVENOR_SCREENS_DIR ?? join(DIST, "../screens");

let browser;
before(async () => {
  browser = await launch();
  await mkdir(DIR, { recursive: true });
});
after(async () => {
  await browser?.close();
});

async function select(page, name) {
  await page.locator(".conn-entry", { hasText: name }).click();
  await until(page, () => document.querySelector(".conn-page, .setup-page") !== null, null, "the connection page");
}

async function tab(page, name) {
  await page.getByRole("tab", { name, exact: true }).click();
  await until(page, (n) => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.includes(n), name, `the ${name} tab`);
}

// The resource cards once every directory in view has arrived.
const cardsShown = (page) =>
  until(
    page,
    () => document.querySelector(".resource-card") !== null && !document.getElementById("app").innerText.includes("正在获取资源目录…"),
    null,
    "the resource cards",
  );

const dialogShows = (page) => until(page, () => document.querySelector(".dialog") !== null, null, "the dialog");

const fingerprint = "ab".repeat(32);
const enrollment = (stage, extra = {}) => ({
  id: "vpn-0123456789ab",
  stage,
  client_fingerprint: fingerprint,
  address: "vpn.example.net:4433",
  local_ip: "10.77.0.6",
  peer_ip: "10.77.0.1",
  ...extra,
});
const enrolling = (stage, extra) => ({
  profile: { id: "vpn-0123456789ab", name: "Campus" },
  installed: false,
  available: false,
  enrollment: enrollment(stage, extra),
});

const wireguardDraft = {
  id: "wg-fedcba987654",
  name: "Cabin",
  configuration: { address: "10.98.0.2/24", endpoints: ["203.0.113.5:51820"], routes: ["10.98.0.0/24", "10.97.0.0/24"], dns: ["10.98.0.1"] },
};
const openvpnDraft = {
  id: "ovpn-harbor",
  name: "Harbor",
  configuration: { endpoints: ["198.51.100.9:1194"], transport: "udp", routes: ["10.50.0.0/16", "10.51.0.0/16", "10.52.0.0/16", "10.53.0.0/16"], certificate_expires: "2027-06-30T00:00:00Z" },
};
const settings = {
  route_editor_supported: true,
  revision: "r1",
  mode: "client",
  address: "vpn.example.net:4433",
  local_ip: "10.77.0.2",
  peer_ip: "10.77.0.1",
  physical_interface: "",
  session_seconds: 600,
  network_policy: office.network_policy,
};
const updateError = {
  current: "0.2.3-preview.13",
  state: "error",
  origin: "https://updates.example.net",
  error: 'Get "https://updates.example.net/updates/access/windows-amd64-preview.json": Could not resolve host: updates.example.net',
  done: 0,
  total: 0,
};

// Each view: extra scenario parts, and the steps that open it.
const VIEWS = [
  ["login", { caps: { unlocked: false }, account: { user: "admin", password: "secret-secret" } }, (p) => shows(p, "登录到 Corvane")],
  ["first-run", { caps: { unlocked: false, password_configured: false } }, (p) => shows(p, "设置本机登录")],
  ["connection-resources", {}, async (p) => {
    await select(p, "Office");
    await cardsShown(p);
  }],
  ["connection-overview", {}, async (p) => {
    await select(p, "Office");
    await tab(p, "连接");
  }],
  ["connection-identity", {}, async (p) => {
    await select(p, "Office");
    await tab(p, "身份与加密");
  }],
  ["connection-diagnostics", { results: { GetRuntimeUpdate: { state: "ready", current: "0.2.3-preview.13", version: "0.2.4-preview.1" } } }, async (p) => {
    await select(p, "Office");
    await tab(p, "诊断");
    await shows(p, "网络组件已核验，可以升级");
  }],
  ["wireguard-overview", {}, async (p) => {
    await select(p, "Home");
    await tab(p, "连接");
  }],
  ["openvpn-overview", {}, async (p) => {
    await select(p, "Branch");
    await tab(p, "连接");
  }],
  ["network-settings", { results: { ConnectionSettings: settings } }, async (p) => {
    await select(p, "Office");
    await tab(p, "连接");
    await button(p, "编辑连接参数").click();
    await shows(p, "连接仍在运行。请先断开此连接，再保存。");
  }],
  ["resources", {}, (p) => cardsShown(p)],
  ["routes", {}, async (p) => {
    await cardsShown(p);
    await p.locator("#section-tab-routes").click();
    await until(p, () => document.querySelectorAll(".route-table tr.conflict").length > 0, null, "the route rows");
    await p.getByPlaceholder("输入 IPv4 或 IPv6 地址").fill("10.80.1.20");
    await button(p, "查询出口").click();
    await until(p, () => window.__fake.count("ListRoutes") === 2 && !document.querySelector(".routes [data-act=routes-refresh]").disabled, null, "the lookup");
  }],
  ["activity", {}, async (p) => {
    await p.locator(".nav-item", { hasText: "运行记录" }).click();
    await until(p, () => document.querySelectorAll(".activity-row").length > 0, null, "the activity rows");
  }],
  ...["外观", "本机登录", "网络组件", "版本与更新"].map((name, i) => [
    `settings-${["appearance", "auth", "network", "updates"][i]}`,
    { results: { GetClientUpdate: updateError } },
    async (p) => {
      await p.locator(".nav-item", { hasText: "设置" }).click();
      await tab(p, name);
      if (name === "版本与更新") await shows(p, "更新暂未完成");
    },
  ]),
  ["setup-step1", {}, async (p) => {
    await button(p, "＋ 新增连接").click();
    await p.locator("button.choice", { hasText: "管理员邀请" }).click();
    await shows(p, "使用管理员的邀请加入");
  }],
  ["setup-step2", { connections: [office, enrolling("pending")], results: { RefreshInvitedConnection: enrollment("pending") } }, async (p) => {
    await select(p, "Campus");
    await shows(p, "每 5 秒自动检查批准结果");
  }],
  ["setup-step3", {
    connections: [office, enrolling("verified-needs-install")],
    results: { RefreshInvitedConnection: enrollment("verified-needs-install") },
  }, async (p) => {
    await select(p, "Campus");
    await shows(p, "已批准，可以连接");
  }],
  ["dialog-add-connection", {}, async (p) => {
    await button(p, "＋ 新增连接").click();
    await dialogShows(p);
  }],
  ["dialog-wireguard-entry", { errors: { ImportWireGuard: "已取消导入" } }, async (p) => {
    await button(p, "＋ 新增连接").click();
    await p.locator("button.choice", { hasText: "WireGuard" }).click();
    await button(p, "选择配置文件").click();
    await shows(p, "已取消导入");
  }],
  ["dialog-wireguard", { results: { ImportWireGuardText: wireguardDraft } }, async (p) => {
    await button(p, "＋ 新增连接").click();
    await p.locator("button.choice", { hasText: "WireGuard" }).click();
    await p.locator("#wg-entry-text").fill("[Interface]\nPrivateKey = x");
    await button(p, "下一步").click();
    await shows(p, "导入 WireGuard");
  }],
  ["dialog-openvpn-entry", {}, async (p) => {
    await button(p, "＋ 新增连接").click();
    await p.locator("button.choice", { hasText: "OpenVPN" }).click();
    await shows(p, "此构建未启用 OpenVPN 系统组件。");
  }],
  ["dialog-openvpn", { caps: { openvpn_supported: true }, results: { ImportOpenVPN: openvpnDraft } }, async (p) => {
    await button(p, "＋ 新增连接").click();
    await p.locator("button.choice", { hasText: "OpenVPN" }).click();
    await button(p, "选择 .ovpn 文件").click();
    await shows(p, "确认 OpenVPN 连接");
  }],
  ["dialog-connection-routes", { results: { GetConnectionRoutes: { ...nativeRoutes, follow_server: false } } }, async (p) => {
    await select(p, "Office");
    await button(p, "编辑路由").click();
    await p.locator("#route-editor-text").fill("10.80.1.0/24\n10.80.1.9/24");
    await p.locator("#route-editor-text").blur();
    await shows(p, "存在重复路由，请删除重复项后保存。");
  }],
  ["dialog-wireguard-routes", {
    results: { GetWireGuardRoutes: { id: "wg-0123456789ab", name: "Home", revision: "r1", routes: ["10.77.0.0/24", "10.78.0.0/24"], connected: true, warning: "" } },
  }, async (p) => {
    await select(p, "Home");
    await button(p, "编辑路由").click();
    await shows(p, "2 / 256 条");
  }],
  ["dialog-resource-info", {}, async (p) => {
    await select(p, "Lab");
    await cardsShown(p);
    await p.evaluate(() => {
      window.__fake.state.results.OpenResource = { id: "0".repeat(30) + "22", name: "Shell 22", type: "tcp", address: "10.20.0.22", port: 22 };
    });
    await button(p, "连接信息").click();
    await shows(p, "此服务需要相应的本机客户端，不能作为网页打开。");
  }],
  ["dialog-runtime-update", { results: { GetRuntimeUpdate: { state: "ready", current: "0.2.3-preview.13", version: "0.2.4-preview.1" } } }, async (p) => {
    await select(p, "Office");
    await tab(p, "诊断");
    await button(p, "升级并验证").click();
    await shows(p, "升级当前连接的网络组件");
  }],
  ["dialog-client-update", { results: { GetClientUpdate: { ...updateError, state: "ready", error: "", version: "0.2.4-preview.1" } } }, async (p) => {
    await p.locator(".update-badge").click();
    await button(p, "安装更新").click();
    await shows(p, "安装客户端更新");
  }],
  ["dialog-remove", {}, async (p) => {
    await p.getByRole("button", { name: "删除连接：Office" }).click();
    await shows(p, "确定删除“Office”？");
  }],
  ["dialog-edit", {}, async (p) => {
    await select(p, "Office");
    await p.getByRole("button", { name: "编辑连接名称与备注" }).click();
    await shows(p, "连接显示信息");
  }],
  ["dialog-error", { errors: { ChangeConnection: "此连接正在处理，请稍候。".repeat(30) } }, async (p) => {
    await select(p, "Lab");
    await button(p, "连接").click();
    await p.locator(".error-chip").click();
    await shows(p, "完整信息");
  }],
];

// The pages also photographed at the window's minimum size.
const AT_MINIMUM = new Set(["connection-overview", "resources", "routes", "activity", "settings-updates", "setup-step1", "dialog-connection-routes"]);

function scenario(theme, extra) {
  const base = workspace(theme, extra);
  return {
    ...base,
    caps: caps({ theme, ...(extra.caps ?? {}) }),
    connections: extra.connections ?? base.connections,
    account: extra.account,
  };
}

async function photograph(name, theme, extra, steps, { width, height, suffix }) {
  const { page, errors } = await browser.open(scenario(theme, extra), { width, height });
  try {
    await until(page, () => document.querySelector(".titlebar") !== null, null, "the page");
    await steps(page);
    await page.evaluate(() => document.fonts.ready);
    // Wait for the dialog's first focus and any pending render to settle.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.screenshot({ path: join(DIR, `${name}-${theme}${suffix}.png`), animations: "disabled", caret: "hide" });
    assert.deepEqual(errors.map(String), [], `${name}: no script errors`);
  } finally {
    await page.context().close();
  }
}

for (const theme of ["light", "dark"]) {
  describe(`every view, ${theme}`, () => {
    for (const [name, extra, steps] of VIEWS) {
      test(name, async () => {
        await photograph(name, theme, extra, steps, { width: 820, height: 600, suffix: "" });
        if (AT_MINIMUM.has(name)) await photograph(name, theme, extra, steps, { width: 680, height: 520, suffix: "-min" });
      });
    }
  });
}

