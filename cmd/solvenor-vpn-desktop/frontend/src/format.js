// Pure helpers: escaping, labels, byte amounts, paging and the change key.
// Nothing here touches the document, so the unit tests run them under node.

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Every text that goes into markup passes through here.
export function esc(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// The first `limit` characters (code points) and "…" when the text is longer.
export function cut(text, limit, ellipsis = true) {
  const chars = Array.from(String(text ?? ""));
  if (chars.length <= limit) return chars.join("");
  return chars.slice(0, limit).join("") + (ellipsis ? "…" : "");
}

const STATE_LABELS = {
  enrollment: "待完成接入",
  connected: "已连接",
  degraded: "路由异常",
  reconnecting: "重新连接中",
  connecting: "正在连接",
  stopped: "已断开",
  down: "已断开",
  stopping: "正在断开",
  listening: "等待对端",
  unavailable: "组件不可用",
  failed: "连接失败",
};

export function stateLabel(state) {
  const s = String(state ?? "");
  return Object.hasOwn(STATE_LABELS, s) ? STATE_LABELS[s] : s;
}

const ROUTE_HEALTH_LABELS = {
  healthy: "路由正常",
  repairing: "正在恢复路由",
  conflict: "路由冲突",
  paused: "自动恢复已暂停",
  "authorization-changed": "授权或路由选择已变更",
  error: "路由检查异常",
};

export function routeHealthLabel(state) {
  const s = String(state ?? "");
  return Object.hasOwn(ROUTE_HEALTH_LABELS, s) ? ROUTE_HEALTH_LABELS[s] : "路由状态待核对";
}

const POLICY_LABELS = {
  "installed-disconnected": "策略已安装，连接已断开",
  "session-unverified": "会话策略版本待核对",
  "snapshot-changed": "策略正在变化，等待重新核对",
  "update-unavailable": "策略更新暂不可用",
  revoked: "此设备授权已撤销",
  "revocation-pending": "正在清理旧会话",
  legacy: "旧连接，未提供策略证据",
  "configuration-unavailable": "策略配置暂不可读取",
};

export function policyLabel(policy) {
  const stage = String(policy?.stage ?? "");
  if (stage === "effective") return policy.session_confirmed === true ? "当前会话已采用" : "会话策略版本待核对";
  return Object.hasOwn(POLICY_LABELS, stage) ? POLICY_LABELS[stage] : "策略状态待核对";
}

export function protocolOf(connection) {
  const p = connection?.profile?.protocol;
  return p === "openvpn" || p === "wireguard" ? p : "native";
}

export function protocolDescription(protocol) {
  if (protocol === "openvpn") return "OpenVPN · 证书认证";
  if (protocol === "wireguard") return "WireGuard · 经典协议";
  return "原生 · 双身份与混合抗量子";
}

export function protocolBadge(protocol) {
  if (protocol === "openvpn") return "OpenVPN";
  if (protocol === "wireguard") return "WireGuard";
  return "原生 · PQ";
}

const IN_PROGRESS = new Set(["reconnecting", "connecting", "listening", "stopping", "degraded"]);

export function healthyConnected(connection) {
  const health = connection?.status?.route_health;
  return (
    connection?.available === true &&
    connection?.status?.state === "connected" &&
    (health == null || health.state === "healthy")
  );
}

export function inProgress(connection) {
  return IN_PROGRESS.has(connection?.status?.state);
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBytes(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "—";
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const text = unit === 0 || n >= 100 ? String(Math.round(n)) : n.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

// "v" and the number for a positive whole number, else "未确认".
export function revisionText(value) {
  return Number.isInteger(value) && value > 0 ? `v${value}` : "未确认";
}

// The connection list as JSON without what changes on every poll: the
// traffic figures and the time of the last route-health check.
export function changeKey(connections) {
  const list = Array.isArray(connections) ? connections : [];
  return JSON.stringify(
    list.map((entry) => {
      if (entry === null || typeof entry !== "object") return entry;
      const { traffic, ...rest } = entry;
      const health = rest.status?.route_health;
      if (health && typeof health === "object") {
        const { checked_at, ...keptHealth } = health;
        rest.status = { ...rest.status, route_health: keptHealth };
      }
      return rest;
    }),
  );
}

// Splits a text for the full-text dialog: a page ends once it holds 300
// characters or 8 line breaks (the break stays at the page's end).
export function textPages(text) {
  const pages = [];
  let page = "";
  let count = 0;
  let breaks = 0;
  for (const ch of String(text ?? "")) {
    page += ch;
    count += 1;
    if (ch === "\n") breaks += 1;
    if (count >= 300 || breaks >= 8) {
      pages.push(page);
      page = "";
      count = 0;
      breaks = 0;
    }
  }
  if (page !== "" || pages.length === 0) pages.push(page);
  return pages;
}

// Items per page, by the page's inner height.
export function sidebarPageSize(height) {
  return Math.max(2, Math.min(10, Math.floor((height - 365) / 54)));
}

export function activityPageSize(height) {
  return Math.max(3, Math.min(8, Math.floor((height - 270) / 48)));
}

export function resourceGridSize(height, connectionTab = false) {
  if (connectionTab) return 4;
  if (height >= 710) return 6;
  if (height >= 600) return 4;
  return 2;
}

export function routeRowsSize(height, lookupOrErrorShown = false) {
  const base = height >= 720 ? 6 : height >= 620 ? 4 : 3;
  return Math.max(2, base - (lookupOrErrorShown ? 1 : 0));
}

// The page count and a page number brought back into range.
export function paginate(items, page, size) {
  const count = Math.max(1, Math.ceil(items.length / size));
  const current = Math.min(Math.max(0, Math.trunc(page) || 0), count - 1);
  return { page: current, count, items: items.slice(current * size, current * size + size) };
}

// 24-hour local time of day.
export function clockTime(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// Local date and time of a Unix time in seconds.
export function localDateTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clockTime(d)}`;
}

// A list of texts (or anything else) joined for display.
export function joinList(value, separator = ", ") {
  if (!Array.isArray(value)) return value == null ? "" : String(value);
  return value.map((v) => (typeof v === "string" ? v : JSON.stringify(v))).join(separator);
}
