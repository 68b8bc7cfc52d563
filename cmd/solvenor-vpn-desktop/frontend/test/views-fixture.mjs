// A filled workspace for the style checks and the screenshots: several
// connections of every protocol, resource directories, a route snapshot
// with conflicts and a lookup, and an activity history with failures.
import { caps, native } from "./harness.mjs";

export const office = native("office", "Office", {
  profile: { id: "office", name: "Office", endpoint: "vpn.example.net:4433" },
  status: {
    state: "connected",
    session_id: "7f3a9c1e5b2d4f60",
    curve: "X25519MLKEM768",
    profile: "hybrid-v1",
    device: "tv-office",
    local_ip: "10.77.0.2",
    peer_ip: "10.77.0.1",
    attempts: 1,
    renewals: 3,
    engine_ready: true,
    runtime_version: "0.2.3-preview.13",
    route_health: { state: "healthy", checked_at: "2026-12-14T08:00:00Z" },
  },
  traffic: { available: true, rate_ready: true, rx_bytes: 52428800, tx_bytes: 1048576, rx_bytes_per_second: 20480, tx_bytes_per_second: 2048 },
  network_policy: { revision: 7, service_ip: "10.80.0.1", routes: ["10.80.0.0/16", "10.81.0.0/16"] },
  policy_status: { stage: "effective", installed_revision: 7, control_revision: 7, session_revision: 7, session_confirmed: true },
});

export const lab = native("lab", "Lab", { status: { state: "down" } });

export const home = {
  ...native("wg-0123456789ab", "Home"),
  profile: { id: "wg-0123456789ab", name: "Home", protocol: "wireguard" },
  wireguard: {
    state: "connected",
    device: "wg-home",
    address: "10.99.0.2/24",
    configuration: { address: "10.99.0.2/24", endpoints: ["192.0.2.1:51820"], routes: ["10.77.0.0/24", "10.78.0.0/24", "192.168.50.0/24"] },
    last_handshake_unix: 1797235200,
  },
};

export const branch = {
  ...native("ovpn-branch", "Branch"),
  profile: { id: "ovpn-branch", name: "Branch", protocol: "openvpn" },
  available: false,
  openvpn: { state: "down", configuration: { endpoints: ["198.51.100.7:1194"], routes: ["10.60.0.0/16"], transport: "udp" } },
};

export const depot = native("depot", "Depot", { status: { state: "reconnecting" } });

export const connections = [office, lab, home, branch, depot];

const resource = (n, type, extra = {}) => ({
  id: String(n).padStart(32, "0"),
  name: `${{ web: "Portal", tcp: "Shell", udp: "Voice", icmp: "Probe", network: "Subnet" }[type]} ${n}`,
  type,
  group: n % 2 ? "运维" : "",
  address: `10.20.0.${n}`,
  port: type === "web" ? 443 : type === "tcp" ? 22 : type === "udp" ? 5060 : 0,
  url: type === "web" ? `https://10.20.0.${n}/app` : "",
  favorite: n === 1 || n === 4,
  authorized: n !== 5,
  local_route_excluded: n === 6,
  ...extra,
});

export const officeResources = ["web", "tcp", "udp", "icmp", "network", "web", "tcp", "web", "tcp"].map((t, i) => resource(i + 1, t));
export const labResources = [resource(21, "web"), resource(22, "tcp")];

export const directories = {
  office: { profile: "office", resources: officeResources, revision: 4, cached: false },
  lab: { profile: "lab", resources: labResources, revision: 2, cached: true },
  depot: { profile: "depot", resources: [], revision: 1, cached: false, warning: "目录读取已取消，请保持客户端解锁后刷新。" },
};

export const snapshot = {
  rows: [
    {
      destination: "10.80.0.0/16",
      interface: "tv-office",
      table: "12",
      metric: 5,
      profile: "office",
      connection_name: "Office",
      protocol: "native",
      kind: "system",
      state: "installed",
      conflict: true,
      relation: "same-prefix",
      detail: "与 系统/其他软件 · eth1 的 10.80.0.0/16 存在多条系统路由；不代表连接失败，请查询目标 IP 确认实际出口或路由限制",
    },
    {
      destination: "10.80.0.0/16",
      gateway: "192.168.1.1",
      interface: "eth1",
      table: "3",
      metric: 100,
      kind: "system",
      state: "installed",
      conflict: true,
      relation: "same-prefix",
      detail: "与 Office 的 10.80.0.0/16 存在多条系统路由；不代表连接失败，请查询目标 IP 确认实际出口或路由限制",
    },
    {
      destination: "10.81.0.0/16",
      interface: "tv-office",
      table: "12",
      metric: 5,
      profile: "office",
      connection_name: "Office",
      protocol: "native",
      kind: "system",
      state: "installed",
      conflict: false,
      relation: "covered",
      detail: "系统/其他软件 · eth1 的 10.81.2.0/24 更具体，可优先处理其中部分地址，不是同网段冲突",
    },
    { destination: "10.77.0.0/24", interface: "wg-home", profile: "wg-0123456789ab", connection_name: "Home", protocol: "wireguard", kind: "system", state: "installed", conflict: false },
    { destination: "10.30.0.0/16", interface: "tv-lab", profile: "lab", connection_name: "Lab", protocol: "native", kind: "configured", state: "disconnected", conflict: false },
    { destination: "0.0.0.0/0", gateway: "192.168.1.1", interface: "eth0", table: "2", metric: 100, kind: "system", state: "installed", conflict: false },
    { destination: "10.81.2.0/24", gateway: "192.168.1.1", interface: "eth1", table: "3", metric: 100, kind: "system", state: "installed", conflict: false },
    { destination: "192.168.1.0/24", interface: "eth0", table: "2", metric: 100, kind: "system", state: "installed", conflict: false },
  ],
  warnings: ["Branch：管理服务不可用，无法确认此隧道的路由来源"],
  captured_at: "2026-12-14T08:00:00Z",
  partial: true,
};

// The native route editor's record of Office.
export const nativeRoutes = {
  id: "office",
  name: "Office",
  protocol: "native",
  revision: "r1",
  routes: ["10.80.0.0/16", "10.81.0.0/16"],
  authorized_routes: ["10.80.0.0/16", "10.81.0.0/16"],
  follow_server: true,
  supported: true,
  connected: true,
};

export const lookup = { ip: "10.80.1.20", interface: "tv-office", connection_name: "Office", profile: "office" };

export const activity = {
  events: [
    { time: "2026-12-14T07:49:34Z", action: "connection-up", profile: "ovpn-branch", result: "failed" },
    { time: "2026-12-14T07:48:10Z", action: "connection-up", profile: "office", result: "request-accepted" },
    { time: "2026-12-14T07:47:02Z", action: "connection-state", profile: "office", result: "connected" },
    { time: "2026-12-14T07:45:00Z", action: "runtime-upgrade", profile: "lab", result: "rollback-failed" },
    { time: "2026-12-14T07:40:00Z", action: "window-unlock-password", profile: "", result: "accepted" },
    { time: "2026-12-14T07:30:00Z", action: "profile-display-update", profile: "lab", result: "saved-disconnected" },
    { time: "2026-12-14T07:20:00Z", action: "window-lock", profile: "", result: "accepted" },
    { time: "2026-12-14T07:10:00Z", action: "diagnostic-export", profile: "", result: "accepted" },
  ],
  warning: "",
  limit: 2000,
};

// The workspace scenario, with per-test additions.
export function workspace(theme, extra = {}) {
  return {
    caps: caps({ theme, ...(extra.caps ?? {}) }),
    connections,
    activity,
    results: { ListRoutes: { ...snapshot, lookup }, ...(extra.results ?? {}) },
    perId: { ListResources: directories, ...(extra.perId ?? {}) },
    errors: extra.errors ?? {},
    held: extra.held ?? [],
  };
}
