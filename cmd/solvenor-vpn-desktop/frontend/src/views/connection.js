// The connection page: native, WireGuard and OpenVPN connections, their
// tabs, and the connect, disconnect, check, repair and export controls.
import { call } from "../bridge.js";
import {
  clockTime,
  esc,
  healthyConnected,
  inProgress,
  joinList,
  localDateTime,
  policyLabel,
  protocolOf,
  revisionText,
  routeHealthLabel,
  stateLabel,
} from "../format.js";
import { icons } from "../icons.js";
import { S, hooks, selectedConnection } from "../state.js";
import { acts, copyButton, flowFigures, openDialog, refresh, renderKeepingInputs, runAction, showFullText } from "../shell.js";
import { BUSY_ATTR } from "./frame.js";
import { askRemove } from "./workspace.js";

const isWindows = () => S.caps?.platform === "windows";
const FULL_CURVE = "X25519MLKEM768";

const TABS = [
  ["resources", "资源"],
  ["overview", "连接"],
  ["identity", "身份与加密"],
  ["diagnostics", "诊断"],
];

function tabList() {
  return `<div class="tabs" role="tablist" aria-label="连接视图">${TABS.map(
    ([tab, label]) =>
      `<button type="button" role="tab" id="conn-tab-${tab}" class="tab" aria-selected="${S.connectionTab === tab}" aria-controls="conn-panel" tabindex="${
        S.connectionTab === tab ? 0 : -1
      }" data-act="connection-tab" data-tab="${tab}">${label}</button>`,
  ).join("")}</div>`;
}

acts["connection-tab"] = (el) => {
  S.connectionTab = el.dataset.tab;
  S.resourcePage = 0;
  if (S.connectionTab === "resources") hooks.loadResources(selectedConnection());
  renderKeepingInputs();
};

function row(label, value, { mono = false, html = false } = {}) {
  return `<div class="fact"><dt>${esc(label)}</dt><dd${mono ? ' class="mono"' : ""}>${html ? value : esc(value)}</dd></div>`;
}

function card(title, body, extraClass = "") {
  return `<section class="card ${extraClass}">${title ? `<h3 class="card-title">${title}</h3>` : ""}${body}</section>`;
}

function emptyPage() {
  return `<section class="page empty-page">
  <img src="mark.svg" alt="" width="56" height="56">
  <h1>添加一个 安全连接</h1>
  <p class="muted">使用管理员邀请申请接入，批准后安装并连接。</p>
  <button type="button" class="btn btn-primary" data-act="add-connection"${BUSY_ATTR()}>开始设置</button>
  ${S.caps?.network_supported === false ? '<p class="warn-text">Windows 网络组件尚未完成。</p>' : ""}
</section>`;
}

function enrollmentPage(c) {
  return `<section class="page">
  ${card(
    "接入尚未完成",
    `<p>申请已保存在本机，尚未安装网络服务。</p>
  <p class="muted">继续核对管理员批准结果；使用原有身份，不需要重新申请或交换文件。</p>
  <div class="toolbar">
    <button type="button" class="btn btn-primary" data-act="resume-setup"${BUSY_ATTR()}>继续接入</button>
    <button type="button" class="btn" data-act="ask-remove" data-id="${esc(c.profile.id)}"${BUSY_ATTR()}>删除本机记录</button>
  </div>`,
  )}
</section>`;
}

acts["resume-setup"] = () => {
  if (S.busy) return;
  const c = selectedConnection();
  if (c) hooks.openSetup(c);
  renderKeepingInputs();
};

function heading(c, badge, subtitle, tooltip) {
  const name = c.profile.name || c.profile.id;
  return `<div class="conn-heading">
  <div class="conn-title">
    <h1>${esc(name)}${badge ? ` <span class="badge">${esc(badge)}</span>` : ""}</h1>
    <button type="button" class="icon-btn" data-act="edit-profile" aria-label="编辑连接名称与备注" title="编辑连接名称与备注"${BUSY_ATTR()}>${icons.edit}</button>
  </div>
  <p class="conn-subtitle mono" title="${esc(tooltip)}">${esc(subtitle)}</p>
</div>`;
}

function mainButton(action, label, disabled) {
  return `<button type="button" class="btn ${action === "down" ? "btn-danger" : "btn-primary"} btn-main" data-act="change-connection" data-action="${action}"${
    disabled ? " disabled" : ""
  }>${S.busy ? "处理中…" : label}</button>`;
}

function flowBar(c) {
  const f = flowFigures(c);
  const item = (id, label, value) => `<div class="flow-item"><span class="flow-label">${label}</span><span id="${id}" class="flow-value mono">${esc(value)}</span></div>`;
  return `<div id="flow-bar" class="flow-bar" role="group" aria-label="虚拟网卡流量" title="${esc(f.note)}">
  ${item("flow-rx", "接收", f.rx)}${item("flow-tx", "发送", f.tx)}${item("flow-rx-total", "累计接收", f.rxTotal)}${item(
    "flow-tx-total",
    "累计发送",
    f.txTotal,
  )}${item("flow-device", "虚拟网络", f.device)}
</div>`;
}

function routeHealthLine(c) {
  const health = c.status?.route_health;
  if (!health || typeof health !== "object") return "";
  const healthy = healthyConnected(c);
  let text = `${routeHealthLabel(health.state)} · ${
    health.message || (healthy ? "已核对本机实际路由；业务服务是否响应需另行检查。" : "未覆盖手动路由或其他隧道，请检查“全部资源 → 路由”。")
  }`;
  if (health.repairs) text += ` 已安全恢复 ${Number(health.repairs)} 次。`;
  return `<p class="status-line${healthy ? "" : " warning"}" role="status" aria-live="polite">${esc(text)}</p>`;
}

function overviewTab(c) {
  const st = c.status ?? {};
  const healthy = healthyConnected(c);
  const pill = healthy ? "online" : inProgress(c) ? "pending" : "offline";
  const policy = c.network_policy;
  const authenticated = healthy ? "双身份已认证" : st.session_id && st.curve === FULL_CURVE ? "已认证 · 路由需核对" : "等待认证";
  const far = policy
    ? `<div class="endpoint"><span class="endpoint-icon">${icons.server}</span><strong>业务网关</strong><span class="mono">${esc(
        policy.service_ip ?? "",
      )}</span><span class="muted">服务端双签名策略</span></div>`
    : `<div class="endpoint"><span class="endpoint-icon">${icons.server}</span><strong>连接服务端</strong><span class="mono">${esc(
        st.peer_ip || "未分配",
      )}</span><span class="muted">已固定的对端身份</span></div>`;
  const facts = [
    row("配置", c.profile.id, { mono: true }),
    row("数据引擎", st.engine_ready ? "已就绪" : "未就绪"),
    st.session_id
      ? row("会话 ID", `<span class="mono">${esc(st.session_id)}</span> ${copyButton(`session-${c.profile.id}`, st.session_id, "复制", "btn-small")}`, {
          html: true,
        })
      : row("会话 ID", "尚未建立认证会话"),
  ];
  if (policy) {
    facts.push(row("业务网段", joinList(policy.routes), { mono: true }));
    facts.push(`<div class="fact wide"><dd>策略 v${esc(policy.revision ?? "")} · 仅放行签名规则允许的协议与端口</dd></div>`);
  }
  return `${card(
    "",
    `<div class="overview-head"><span class="pill ${pill}">${esc(stateLabel(st.state))}</span><span class="muted">${
      healthy ? "直连 · UDP / QUIC" : "独立 IP 隧道"
    }</span></div>
  <div class="endpoint-map">
    <div class="endpoint"><span class="endpoint-icon">${icons.computer}</span><strong>本机${isWindows() ? " Windows" : ""}</strong><span class="mono">${esc(
      st.local_ip || "未分配",
    )}</span><span class="muted mono">${esc(st.device || "无虚拟接口")}</span></div>
    <div class="link-path${healthy ? " up" : ""}"><span class="link-line"></span><span class="link-label">${authenticated}</span></div>
    ${far}
  </div>
  <dl class="facts">${facts.join("")}</dl>`,
  )}
  <div class="toolbar">
    <button type="button" class="btn" data-act="open-network-settings"${BUSY_ATTR()}>编辑连接参数</button>
    <button type="button" class="btn" data-act="edit-profile"${BUSY_ATTR()}>名称与备注</button>
    <button type="button" class="btn btn-danger-quiet" data-act="ask-remove" data-id="${esc(c.profile.id)}"${BUSY_ATTR()}>删除连接</button>
  </div>`;
}

function identityTab(c) {
  const st = c.status ?? {};
  const authenticated = st.session_id && st.curve === FULL_CURVE;
  const ps = c.policy_status;
  let policy = '<p class="muted">双方证明与协议绑定通过后才能传输数据；私钥留在端点。</p>';
  if (ps && typeof ps === "object") {
    const explanation =
      ps.stage === "session-unverified"
        ? "连接仍按原有密码要求认证；组件尚未提供完整的会话策略版本证据。"
        : ps.stage === "update-unavailable"
          ? "当前显示的是本机已核验记录；尚不能确认服务器有没有更新版本。"
          : ps.stage === "revoked"
            ? "保持断开，等待管理员签发更高版本的有效授权。"
            : "只有新会话与已安装授权的版本和摘要匹配，才确认采用。";
    policy = `<section class="policy"><h4>${esc(policyLabel(ps))}</h4><dl class="facts">
  ${row("本机已安装", revisionText(ps.installed_revision))}
  ${row("控制记录", revisionText(ps.control_revision) + (ps.control_state === "revoked" ? " · 撤销" : ""))}
  ${row("当前会话采用", ps.session_confirmed === true ? revisionText(ps.session_revision) : "未确认")}
</dl><p class="muted">${explanation}</p></section>`;
  }
  return card(
    `会话安全 <span class="pill ${authenticated ? "online" : "offline"}">${authenticated ? "已认证" : "未连接"}</span>`,
    `<div class="identity-pair">
    <div class="identity"><span class="muted">经典身份</span><strong class="mono">Ed25519</strong></div>
    <div class="identity"><span class="muted">抗量子身份</span><strong class="mono">ML-DSA-65</strong></div>
  </div>
  <dl class="facts">
    ${row("混合密钥协商", st.curve || "—", { mono: true })}
    ${row("安全 Profile", st.profile || "—", { mono: true })}
    ${row("会话 ID", st.session_id || "—", { mono: true })}
  </dl>
  ${policy}`,
  );
}

function lastErrorOf(c) {
  return c.error || c.status?.last_error || "";
}

function diagnosticsTab(c) {
  const st = c.status ?? {};
  const check = S.checks[c.profile.id];
  const error = lastErrorOf(c);
  const runtimeCard = hooks.runtimeCard ? hooks.runtimeCard(c) : "";
  return `${runtimeCard}${card(
    `运行状态 <button type="button" class="btn btn-small" data-act="refresh-now"${BUSY_ATTR()}>刷新</button>`,
    `<dl class="facts">
    ${row("管理服务", c.available ? "可访问" : "不可访问")}
    ${row("当前状态", stateLabel(st.state))}
    ${row("连接 / 续接", `${Number(st.attempts) || 0} 次尝试 / ${Number(st.renewals) || 0} 次新握手`)}
    ${row(
      "最近错误",
      error ? `<button type="button" class="link" data-act="show-connection-error">查看完整错误</button>` : "无",
      { html: true },
    )}
  </dl>
  <div class="toolbar">
    <button type="button" class="btn" data-act="check-connection"${BUSY_ATTR()}>检查组件</button>
    ${
      isWindows() && check?.repairable === true
        ? `<button type="button" class="btn btn-primary" data-act="repair-connection"${BUSY_ATTR()}>修复服务注册</button>`
        : ""
    }
    <button type="button" class="btn" data-act="export-diagnostics"${BUSY_ATTR()}>导出诊断日志</button>
    ${copyButton(`status-${c.profile.id}`, `tarnvex status ${c.profile.id}`, "复制状态命令")}
  </div>
  ${check?.detail ? `<p class="status-line" role="status">${esc(check.detail)}</p>` : ""}
  ${
    isWindows()
      ? '<p class="muted small">修复仅检查并恢复当前已批准配置的系统服务；需要 Windows 管理员确认，不会重建身份或更改服务器授权。</p>'
      : ""
  }`,
  )}`;
}

function footer() {
  const time = S.refreshing ? "读取本机状态…" : S.lastRefresh ? `最近更新 ${clockTime(S.lastRefresh)}` : "等待读取";
  const note = flowFigures(selectedConnection()).note;
  return `<footer class="page-footer"><span class="dot ${S.refreshing ? "warn" : "ok"}" aria-hidden="true"></span><span id="refresh-time" class="mono">${time}</span><span id="footer-note" class="muted" title="${esc(
    note,
  )}">虚拟网卡统计 · 每 3 秒更新</span></footer>`;
}

function nativePage(c) {
  const st = c.status ?? {};
  const p = c.profile;
  const subtitle = p.endpoint ? `${p.endpoint} · 地址备注` : p.id;
  let button;
  if (!c.available && isWindows()) {
    button = `<button type="button" class="btn btn-primary btn-main" data-act="check-connection"${BUSY_ATTR()}>${S.busy ? "处理中…" : "检查与修复"}</button>`;
  } else {
    const down = healthyConnected(c) || inProgress(c);
    const disabled = S.busy || st.state === "stopping" || (!c.available && !isWindows()) || S.caps?.network_supported === false;
    button = mainButton(down ? "down" : "up", down ? "断开连接" : "连接", disabled);
  }
  let content;
  if (S.connectionTab === "overview") content = overviewTab(c);
  else if (S.connectionTab === "identity") content = identityTab(c);
  else if (S.connectionTab === "diagnostics") content = diagnosticsTab(c);
  else content = hooks.connectionResources ? hooks.connectionResources(c) : "";
  return `<section class="page conn-page">
  <div class="page-head">${heading(c, "", subtitle, p.note || p.endpoint || p.id)}${button}</div>
  ${flowBar(c)}
  ${tabList()}
  <div id="conn-panel" role="tabpanel" aria-labelledby="conn-tab-${S.connectionTab}" class="tab-panel">
    ${routeHealthLine(c)}
    ${content}
  </div>
  <div class="toolbar bottom"><button type="button" class="btn" data-act="edit-routes" data-editor="connection-routes"${
    S.busy || !c.available ? " disabled" : ""
  }>编辑路由</button></div>
  ${footer()}
</section>`;
}

function compatNote(text) {
  return `<p class="muted">${text}</p>`;
}

function errorRow(text) {
  return text ? `<p class="status-line warning">${esc(text)}</p>` : "";
}

function wireguardPage(c) {
  const wg = c.wireguard ?? {};
  const cfg = wg.configuration ?? {};
  const down = Boolean(wg.device);
  const routes = Array.isArray(cfg.routes) ? cfg.routes : [];
  let content;
  if (S.connectionTab === "resources") {
    content = card("此通道未提供资源目录", compatNote("WireGuard 配置仅包含网络参数。连接后可在浏览器或对应软件中访问允许的地址。"));
  } else if (S.connectionTab === "identity") {
    content = card(
      "WireGuard 加密",
      compatNote("此兼容通道使用 WireGuard 密钥与握手，不使用原生连接的双身份认证与混合抗量子密钥协商。"),
    );
  } else {
    const title = wg.state === "connected" ? "已完成 WireGuard 握手" : wg.device ? "已启用，等待对端握手" : "已断开";
    content = card(
      title,
      `${compatNote("此连接使用 WireGuard 协议，不使用 Corvane 原生的双身份与混合抗量子握手。原生连接的身份、策略和加密保持独立。")}
  <dl class="facts">
    ${row("本机地址", cfg.address || wg.address || "—", { mono: true })}
    ${row("服务端", joinList(cfg.endpoints), { mono: true })}
    ${row("网络接口", wg.device || "未创建", { mono: true })}
    ${row("最近握手", wg.last_handshake_unix ? localDateTime(wg.last_handshake_unix) : "尚无握手记录", { mono: true })}
    ${row(
      "路由",
      `共 ${routes.length} 条已保存路由<div class="route-list mono" tabindex="0">${routes.map((r) => `<div>${esc(joinList(r))}</div>`).join("")}</div>`,
      { html: true },
    )}
    ${row("DNS", "保留系统设置")}
  </dl>
  ${errorRow(wg.address_conflict)}${errorRow(c.error || wg.last_error)}`,
    );
  }
  return `<section class="page conn-page">
  <div class="page-head">${heading(c, "WireGuard", `WireGuard 兼容连接 · ${c.profile.id}`, c.profile.note || c.profile.id)}${mainButton(
    down ? "down" : "up",
    down ? "断开连接" : "连接",
    S.busy || !c.available,
  )}</div>
  ${tabList()}
  <div id="conn-panel" role="tabpanel" aria-labelledby="conn-tab-${S.connectionTab}" class="tab-panel">${content}</div>
  <div class="toolbar bottom">
    <button type="button" class="btn" data-act="edit-routes" data-editor="wireguard-routes"${S.busy || !c.available ? " disabled" : ""}>编辑路由</button>
    <button type="button" class="btn" data-act="edit-profile"${BUSY_ATTR()}>名称与备注</button>
    <button type="button" class="btn" data-act="export-diagnostics"${BUSY_ATTR()}>导出诊断日志</button>
    <button type="button" class="btn btn-danger-quiet" data-act="ask-remove" data-id="${esc(c.profile.id)}"${BUSY_ATTR()}>删除连接</button>
  </div>
  <p class="muted small">路由可直接编辑；保存后仅重连此连接，密钥、服务端与其他连接保持不变。</p>
</section>`;
}

const OPENVPN_ACTIVE = new Set(["connected", "connecting", "reconnecting", "stopping"]);

function openvpnPage(c) {
  const ov = c.openvpn ?? {};
  const cfg = ov.configuration ?? {};
  const down = OPENVPN_ACTIVE.has(ov.state);
  let content;
  if (S.connectionTab === "resources") {
    content = card("此通道未提供资源目录", compatNote("OpenVPN 配置包含网络参数。连接后可通过浏览器或对应软件访问配置允许的地址。"));
  } else {
    const stateTitle = { connected: "已连接", connecting: "正在连接", failed: "连接失败" }[ov.state] ?? "已断开";
    const title = S.connectionTab === "identity" ? "OpenVPN 证书与加密" : S.connectionTab === "diagnostics" ? "OpenVPN 诊断" : stateTitle;
    const rows = [
      row("服务端", joinList(cfg.endpoints), { mono: true }),
      row("网络接口", ov.device || "未创建", { mono: true }),
      row("本机地址", ov.address || "未分配", { mono: true }),
      row("分流路由", joinList(cfg.routes), { mono: true }),
      row("DNS", "保留系统设置"),
    ];
    if (S.connectionTab === "identity") {
      rows.push(row("客户端证书 SHA-256", cfg.certificate_sha256 || "—", { mono: true }));
      rows.push(row("证书有效期至", cfg.certificate_expires || "—", { mono: true }));
    }
    if (S.connectionTab === "diagnostics") {
      rows.push(row("最后事件", ov.last_event || "—"));
      rows.push(row("网络组件", "独立 OpenVPN 服务；此预览尚未开放组件在线升级"));
    }
    content = card(
      title,
      `${compatNote("自带 OpenVPN 3 Core 引擎 · 经典 TLS 证书认证。此通道独立于 Corvane 原生双身份与混合抗量子连接。")}
  <dl class="facts">${rows.join("")}</dl>${errorRow(c.error || ov.last_error)}`,
    );
  }
  return `<section class="page conn-page">
  <div class="page-head">${heading(c, "OpenVPN", `OpenVPN 兼容连接 · ${c.profile.id}`, c.profile.note || c.profile.id)}${mainButton(
    down ? "down" : "up",
    down ? "断开连接" : "连接",
    S.busy || !c.available,
  )}</div>
  ${tabList()}
  <div id="conn-panel" role="tabpanel" aria-labelledby="conn-tab-${S.connectionTab}" class="tab-panel">${content}</div>
  <div class="toolbar bottom">
    <button type="button" class="btn" data-act="edit-routes" data-editor="connection-routes"${S.busy ? " disabled" : ""}>编辑路由</button>
    <button type="button" class="btn" data-act="edit-profile"${BUSY_ATTR()}>名称与备注</button>
    <button type="button" class="btn btn-danger-quiet" data-act="ask-remove" data-id="${esc(c.profile.id)}"${BUSY_ATTR()}>删除连接</button>
  </div>
</section>`;
}

hooks.pages.connection = () => {
  const c = selectedConnection();
  if (!c) return emptyPage();
  if (c.enrollment && !c.installed) return enrollmentPage(c);
  const protocol = protocolOf(c);
  if (protocol === "openvpn") return openvpnPage(c);
  if (protocol === "wireguard") return wireguardPage(c);
  return nativePage(c);
};

acts["change-connection"] = (el) => {
  const c = selectedConnection();
  if (!c) return;
  const id = c.profile.id;
  const action = el.dataset.action === "down" ? "down" : "up";
  runAction(async () => {
    const status = await call("ChangeConnection", id, action);
    const entry = S.connections.find((x) => x?.profile?.id === id);
    if (entry && status && typeof status === "object") entry.status = status;
    await refresh();
  });
};

acts["check-connection"] = () => {
  const c = selectedConnection();
  if (!c) return;
  const id = c.profile.id;
  runAction(async () => {
    const result = await call("CheckConnection", id);
    S.checks[id] = result ?? {};
    S.connectionTab = "diagnostics";
  });
};

acts["repair-connection"] = () => {
  const c = selectedConnection();
  if (!c) return;
  const id = c.profile.id;
  runAction(async () => {
    await call("RepairConnection", id);
    delete S.checks[id];
    await refresh();
  });
};

acts["export-diagnostics"] = () => runAction(() => call("ExportDiagnostics"));

acts["refresh-now"] = () => {
  if (S.busy) return;
  refresh().then(() => renderKeepingInputs());
};

acts["show-connection-error"] = () => {
  const c = selectedConnection();
  if (c) showFullText(lastErrorOf(c));
};

acts["edit-profile"] = () => {
  if (S.busy || !selectedConnection()) return;
  hooks.cancelInvitationChecker();
  S.error = "";
  openDialog("edit");
};

acts["edit-routes"] = (el) => {
  if (S.busy) return;
  openDialog(el.dataset.editor);
};

acts["ask-remove"] = (el) => askRemove(el.dataset.id);
