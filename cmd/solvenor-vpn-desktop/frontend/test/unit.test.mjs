// The page's pure helpers: label tables, byte amounts, paging, the change key.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  activityPageSize,
  changeKey,
  cut,
  esc,
  formatBytes,
  paginate,
  policyLabel,
  revisionText,
  routeHealthLabel,
  routeRowsSize,
  resourceGridSize,
  sidebarPageSize,
  stateLabel,
  textPages,
} from "../src/format.js";

test("state labels", () => {
  const table = [
    ["enrollment", "待完成接入"],
    ["connected", "已连接"],
    ["degraded", "路由异常"],
    ["reconnecting", "重新连接中"],
    ["connecting", "正在连接"],
    ["stopped", "已断开"],
    ["down", "已断开"],
    ["stopping", "正在断开"],
    ["listening", "等待对端"],
    ["unavailable", "组件不可用"],
    ["failed", "连接失败"],
    ["activating", "activating"],
    ["toString", "toString"],
    ["", ""],
  ];
  for (const [state, label] of table) assert.equal(stateLabel(state), label, state);
});

test("route-health labels", () => {
  const table = [
    ["healthy", "路由正常"],
    ["repairing", "正在恢复路由"],
    ["conflict", "路由冲突"],
    ["paused", "自动恢复已暂停"],
    ["authorization-changed", "授权或路由选择已变更"],
    ["error", "路由检查异常"],
    ["unknown", "路由状态待核对"],
    [undefined, "路由状态待核对"],
  ];
  for (const [state, label] of table) assert.equal(routeHealthLabel(state), label, String(state));
});

test("policy labels", () => {
  const table = [
    [{ stage: "effective", session_confirmed: true }, "当前会话已采用"],
    [{ stage: "effective", session_confirmed: false }, "会话策略版本待核对"],
    [{ stage: "effective" }, "会话策略版本待核对"],
    [{ stage: "installed-disconnected" }, "策略已安装，连接已断开"],
    [{ stage: "session-unverified" }, "会话策略版本待核对"],
    [{ stage: "snapshot-changed" }, "策略正在变化，等待重新核对"],
    [{ stage: "update-unavailable" }, "策略更新暂不可用"],
    [{ stage: "revoked" }, "此设备授权已撤销"],
    [{ stage: "revocation-pending" }, "正在清理旧会话"],
    [{ stage: "legacy" }, "旧连接，未提供策略证据"],
    [{ stage: "configuration-unavailable" }, "策略配置暂不可读取"],
    [{ stage: "constructor" }, "策略状态待核对"],
    [{}, "策略状态待核对"],
  ];
  for (const [policy, label] of table) assert.equal(policyLabel(policy), label, JSON.stringify(policy));
});

test("byte amounts", () => {
  const table = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [99.94 * 1024, "99.9 KiB"],
    [100 * 1024, "100 KiB"],
    [1024 * 1024 - 1, "1024 KiB"],
    [5 * 1024 ** 3, "5.0 GiB"],
    [2048 * 1024 ** 4, "2048 TiB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    ["12", "—"],
    [undefined, "—"],
  ];
  for (const [value, text] of table) assert.equal(formatBytes(value), text, String(value));
});

test("revisions show as v and a positive whole number", () => {
  assert.equal(revisionText(7), "v7");
  for (const v of [0, -1, 1.5, "7", undefined]) assert.equal(revisionText(v), "未确认", String(v));
});

test("escaping covers the five characters", () => {
  assert.equal(esc(`<img src=x onerror="alert('1')">&`), "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;");
  assert.equal(esc(null), "");
});

test("the change key ignores traffic and the route-health check time only", () => {
  const row = (extra) => ({
    profile: { id: "office", name: "Office" },
    status: { state: "connected", route_health: { state: "healthy", checked_at: "2026-12-14T10:00:00Z" } },
    traffic: { available: true, rx_bytes: 1 },
    ...extra,
  });
  const base = changeKey([row()]);
  assert.equal(changeKey([row({ traffic: { available: true, rx_bytes: 999 } })]), base);
  const later = row();
  later.status.route_health.checked_at = "2026-12-14T10:00:03Z";
  assert.equal(changeKey([later]), base);
  const repaired = row();
  repaired.status.route_health.repairs = 1;
  assert.notEqual(changeKey([repaired]), base);
  assert.notEqual(changeKey([row({ available: false })]), base);
  assert.notEqual(changeKey([]), base);
});

test("full-text pages end at 300 characters or 8 line breaks", () => {
  assert.deepEqual(
    textPages("x".repeat(650)).map((p) => p.length),
    [300, 300, 50],
  );
  const lines = "123456789\n".repeat(20);
  const pages = textPages(lines);
  assert.deepEqual(
    pages.map((p) => p.length),
    [80, 80, 40],
  );
  assert.ok(pages[0].endsWith("\n"));
  assert.deepEqual(textPages(""), [""]);
  assert.deepEqual(textPages("x".repeat(300)), ["x".repeat(300)]);
  // Characters beyond the basic plane are never split.
  assert.equal(textPages("😀".repeat(301))[1], "😀");
});

test("cut keeps the first characters and marks the cut", () => {
  assert.equal(cut("a".repeat(250), 100), "a".repeat(100) + "…");
  assert.equal(cut("a".repeat(100), 100), "a".repeat(100));
  assert.equal(cut("a".repeat(140), 130, false), "a".repeat(130));
});

test("items per page by window height", () => {
  const table = [
    // height, sidebar, activity, resources grid, route rows, route rows with a lookup shown
    [520, 2, 5, 2, 3, 2],
    [600, 4, 6, 4, 3, 2],
    [620, 4, 7, 4, 4, 3],
    [710, 6, 8, 6, 4, 3],
    [720, 6, 8, 6, 6, 5],
    [1200, 10, 8, 6, 6, 5],
  ];
  for (const [h, sidebar, activity, grid, routes, routesLookup] of table) {
    assert.equal(sidebarPageSize(h), sidebar, `sidebar at ${h}`);
    assert.equal(activityPageSize(h), activity, `activity at ${h}`);
    assert.equal(resourceGridSize(h), grid, `grid at ${h}`);
    assert.equal(routeRowsSize(h), routes, `routes at ${h}`);
    assert.equal(routeRowsSize(h, true), routesLookup, `routes with lookup at ${h}`);
  }
  assert.equal(resourceGridSize(1200, true), 4);
});

test("a page number beyond the last is brought back", () => {
  const items = [1, 2, 3, 4, 5];
  assert.deepEqual(paginate(items, 9, 2), { page: 2, count: 3, items: [5] });
  assert.deepEqual(paginate([], 3, 4), { page: 0, count: 1, items: [] });
});

test("route-list check", async () => {
  const { checkRouteList } = await import("../src/routes.js");
  const format = "格式无效：每行填写一个 IPv4 地址或 CIDR，例如 192.0.2.10/32；不支持默认路由或 IPv6。";
  const duplicate = "存在重复路由，请删除重复项后保存。";
  const table = [
    ["", 128, true, ""],
    ["", 128, false, "请输入 1–128 条 IPv4 地址或网段。"],
    ["10.0.0.0/8\n 192.0.2.1 ,10.1.0.0/16，10.2.0.0/16", 128, true, ""],
    ["10.1.2.3/0", 128, true, format],
    ["10.1.2.3/33", 128, true, format],
    ["10.1.2.3/08", 128, true, format],
    ["1.2.3.4/24/1", 128, true, format],
    ["256.1.1.1", 128, true, format],
    ["::1", 128, true, format],
    ["10.0.0.1, 10.0.0.1/32", 128, true, duplicate],
    ["10.0.0.1/24\n10.0.0.9/24", 128, true, duplicate],
    [Array.from({ length: 257 }, (_, i) => `10.0.${i >> 8}.${i & 255}`).join("\n"), 256, false, "请输入 1–256 条 IPv4 地址或网段。"],
  ];
  for (const [text, limit, allowEmpty, want] of table) {
    assert.equal(checkRouteList(text, limit, allowEmpty).error, want, JSON.stringify(text).slice(0, 40));
  }
  assert.deepEqual(checkRouteList("10.0.0.1，10.1.0.0/16", 128, true).items, ["10.0.0.1", "10.1.0.0/16"]);
});
