// Update and activity helpers without the page: label tables, the download
// percentage, the client-update scheduler and the activity message.

export const ACTION_LABELS = {
  "window-unlock-native": "系统认证登录",
  "window-unlock-password": "密码登录",
  "window-lock": "锁定窗口",
  "connection-up": "请求连接",
  "connection-down": "请求断开",
  "connection-state": "连接状态",
  "session-established": "建立新会话",
  "connection-repair": "修复组件",
  "profile-display-update": "修改显示信息",
  "profile-local-remove": "删除连接",
  "profile-uninstall": "卸载连接组件",
  "profile-network-update": "修改网络参数",
  "openvpn-install": "安装 OpenVPN",
  "wireguard-install": "安装 WireGuard",
  "diagnostic-export": "导出诊断日志",
  "runtime-upgrade": "升级网络组件",
  "invitation-claim": "提交邀请申请",
  "invitation-install": "安装邀请连接",
  "enrollment-request": "创建接入申请",
  "enrollment-offer": "核验管理员批准",
  "enrollment-public-export": "导出公开申请",
};

export const RESULT_LABELS = {
  accepted: "已完成",
  "request-accepted": "请求已接受",
  failed: "失败",
  installed: "已安装",
  restored: "已恢复",
  "saved-disconnected": "已保存，保持断开",
  "created-or-resumed": "已创建或继续",
  "dual-signature-verified": "双签名核验通过",
  "installed-auto-connect": "已安装并请求连接",
  connected: "已连接",
  down: "已断开",
  unavailable: "管理服务不可用",
  reconnecting: "正在重连",
  connecting: "正在连接",
  stopping: "正在断开",
  enrollment: "待完成接入",
  listening: "等待对端",
  committed: "更新已提交",
  "rolled-back": "已回滚",
  "rollback-failed": "回滚结果待核对",
  pending: "等待批准",
  approved: "已批准",
  activating: "正在激活",
  active: "已生效",
  unknown: "状态待核对",
};

const CLIENT_STATES = {
  idle: "检查是否有新版本",
  checking: "正在检查签名发布记录…",
  available: "发现新版本",
  downloading: "正在下载并核验…",
  ready: "更新已下载并核验",
  current: "当前为最新已发布版本",
  installing: "正在安装客户端",
  error: "更新暂未完成",
  "installer-started": "系统安装向导已启动，请完成向导",
};

const RUNTIME_STATES = {
  idle: "升级仅影响当前连接",
  checking: "正在核对已签名组件…",
  available: "发现网络组件更新",
  downloading: "正在下载并核验…",
  ready: "网络组件已核验，可以升级",
  installing: "正在升级并核对新会话；失败将恢复旧组件",
  current: "当前连接已使用此签名组件",
  blocked: "升级尚未开始，当前连接未被修改",
};

const label = (table, key, fallback) => (Object.hasOwn(table, key) ? table[key] : fallback);

export function clientStateLabel(state) {
  return label(CLIENT_STATES, String(state ?? ""), "更新状态待核对");
}

export function runtimeStateLabel(record) {
  if (!record) return RUNTIME_STATES.idle;
  if (record.state === "error") {
    return record.receipt?.state === "rolled-back"
      ? "升级未完成，已恢复旧组件；请核对连接状态"
      : "升级未完成，请核对连接及升级记录";
  }
  return label(RUNTIME_STATES, String(record.state ?? ""), "等待核对");
}

// What a failed update step means for the user. The update components
// report in their own words: the HTTP client's text for a failed exchange
// (the request and its cause), fixed English texts for refused metadata or
// files. The desktop's own Chinese texts are shown as they are.
export function updateErrorMessage(text) {
  const raw = String(text ?? "").trim();
  if (raw === "" || /[\u3400-\u9fff]/u.test(raw)) return raw;
  if (/^Get "|context deadline exceeded|Client\.Timeout exceeded|update feed HTTP \d+|update response size\/status mismatch|too many update redirects/.test(raw)) {
    return "无法连接更新服务，请检查网络后重试。";
  }
  if (/signature|digest|manifest|metadata|payload|release sequence|wrong-product|update file changed|update artifact changed|exceeds signed size|too large/.test(raw)) {
    return "更新文件未通过签名或摘要核验，未做任何更改。";
  }
  return "更新暂未完成，请稍后重试。";
}

// The download's whole percentage: 0 without a total, never above 100.
export function percent(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return 0;
  return Math.min(100, Math.round((d / t) * 100));
}

export const UPDATE_INTERVAL = 2 * 60 * 60 * 1000;
export const UPDATE_RETRY = 30 * 60 * 1000;

// One per page: when the next scheduled client-update check is due.
export function makeScheduler() {
  const s = { pending: false, due: 0 };
  s.record = (now, ok) => {
    s.due = now + (ok ? UPDATE_INTERVAL : UPDATE_RETRY);
  };
  // Runs `task` (resolving to true on success) when allowed and due.
  s.run = async (now, allowed, task) => {
    if (!allowed || s.pending || now < s.due) return;
    s.pending = true;
    s.due = now + UPDATE_INTERVAL;
    try {
      if (!(await task())) s.due = now + UPDATE_RETRY;
    } catch {
      s.due = now + UPDATE_RETRY;
    } finally {
      s.pending = false;
    }
  };
  return s;
}

// Client-update states in which the scheduler leaves the update alone.
export const SCHEDULER_HOLD = new Set(["checking", "downloading", "installing", "ready", "installer-started"]);

// The activity row's text.
export function activityMessage(event, connections = []) {
  const parts = [];
  const profile = String(event?.profile ?? "");
  if (profile) {
    const listed = connections.find((c) => c?.profile?.id === profile);
    parts.push(`${listed?.profile?.name || profile} · `);
  }
  const action = String(event?.action ?? "");
  const result = String(event?.result ?? "");
  parts.push(`${label(ACTION_LABELS, action, action)} · ${label(RESULT_LABELS, result, result)}`);
  return parts.join("");
}

// zh-CN local date and time, 24-hour.
export function activityTime(time) {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return String(time ?? "");
  return d.toLocaleString("zh-CN", { hour12: false });
}
