// The settings page (appearance, local login, network component, client
// updates), the client-update scheduler, the engine-component card of a
// native connection's diagnostics tab, and the activity page.
import { call, errorText } from "../bridge.js";
import { activityPageSize, esc, paginate, protocolOf } from "../format.js";
import { S, hooks, unlocked } from "../state.js";
import { acts, openDialog, refresh, renderKeepingInputs, runAction, showFullText } from "../shell.js";
import {
  SCHEDULER_HOLD,
  activityMessage,
  activityTime,
  clientStateLabel,
  makeScheduler,
  percent,
  runtimeStateLabel,
  updateErrorMessage,
} from "../updates-model.js";
import { BUSY_ATTR, dialogFrame, pager } from "./frame.js";

const scheduler = makeScheduler();

function card(title, tag, body) {
  return `<section class="card"><h3 class="card-title">${esc(title)}${tag ? ` <span class="tag">${esc(tag)}</span>` : ""}</h3>${body}</section>`;
}

function fact(label, value) {
  return `<div class="fact"><dt>${esc(label)}</dt><dd>${esc(value)}</dd></div>`;
}

function progress(name, record) {
  if (record?.state !== "downloading") return "";
  const p = percent(record.done, record.total);
  return `<div class="progress-row"><progress max="100" value="${p}" aria-label="${esc(name)}"></progress><span class="mono">${p}%</span></div>`;
}

// A failure of an update step: what it means for the user, and the
// component's own words behind "详情".
function updateError(text) {
  if (!text) return "";
  const message = updateErrorMessage(text);
  const detail = message === text ? "" : ` <button type="button" class="link" data-act="update-error-detail" data-text="${esc(text)}">详情</button>`;
  return `<p class="alert" role="alert">${esc(message)}${detail}</p>`;
}

acts["update-error-detail"] = (el) => showFullText(el.dataset.text);

// A failed update call, told the user's way first and then in the
// component's own words (the title-bar chip's full text).
function explained(err) {
  const raw = errorText(err);
  const message = updateErrorMessage(raw);
  return new Error(message === raw ? raw : `${message}\n\n${raw}`);
}

const running = (state) => state === "checking" || state === "downloading" || state === "installing";

// Stores a client-update record; renders when it changed and nothing else holds the page.
function storeClientUpdate(update) {
  if (!update || typeof update !== "object") return;
  const changed = JSON.stringify(update) !== JSON.stringify(S.clientUpdate);
  S.clientUpdate = update;
  if (changed && !S.busy && !S.dialog) renderKeepingInputs();
}

async function readClientUpdate() {
  if (!unlocked()) return;
  const generation = S.generation;
  try {
    const update = await call("GetClientUpdate");
    if (generation !== S.generation || !unlocked()) return;
    storeClientUpdate(update);
  } catch {
    // a failed read changes nothing
  }
}

// ---- Client-update card ------------------------------------------------------

function clientUpdateCard() {
  const u = S.clientUpdate;
  const state = u?.state;
  const host = u?.origin || "";
  return card(
    "版本与更新",
    "预览通道",
    `<dl class="facts">
    ${fact("当前版本", u?.current ?? "读取中…")}
    ${fact("统一升级服务", host)}
    ${u?.version ? fact("已签名版本", u.version) : ""}
  </dl>
  <p class="status-line${state === "error" ? " warning" : ""}" role="status" aria-live="polite">${esc(clientStateLabel(state))}</p>
  ${progress("客户端下载进度", u)}
  ${updateError(u?.error)}
  <div class="toolbar">
    <button type="button" class="btn" data-act="client-update-check"${S.busy || running(state) ? " disabled" : ""}>检查更新</button>
    ${state === "available" ? `<button type="button" class="btn btn-primary" data-act="client-update-download"${BUSY_ATTR()}>下载更新</button>` : ""}
    ${state === "ready" ? `<button type="button" class="btn btn-primary" data-act="client-update-install"${BUSY_ATTR()}>安装更新</button>` : ""}
  </div>
  <p class="note">解锁后自动检查，每 2 小时检查一次；检查失败时 30 分钟后重试。有新版本会在窗口顶部提示，下载与安装由你确认。</p>
  <p class="note">只接受发布签名核验通过、且文件大小与 SHA-256 摘要与签名记录一致的安装包；不会回退到更旧的版本。</p>
  <p class="note">网络组件按连接单独升级（连接的诊断页）。Windows 安装客户端时会显示系统的管理员确认提示。</p>`,
  );
}

acts["client-update-check"] = () =>
  runAction(async () => {
    try {
      const update = await call("CheckClientUpdate");
      scheduler.record(Date.now(), update?.state !== "error");
    } catch (err) {
      scheduler.record(Date.now(), false);
      throw explained(err);
    } finally {
      await readClientUpdate();
    }
  });

acts["client-update-download"] = () =>
  runAction(async () => {
    try {
      await call("DownloadClientUpdate");
    } catch (err) {
      throw explained(err);
    } finally {
      await readClientUpdate();
    }
  });

acts["client-update-install"] = () => {
  if (S.busy) return;
  openDialog("client-update");
};

hooks.dialogs["client-update"] = () =>
  dialogFrame(
    "安装客户端更新",
    `<div class="dialog-body">
  <p>安装已核验的 ${esc(S.clientUpdate?.version ?? "")}，界面将退出。后台连接继续运行。</p>
  <p class="note">Windows 随后打开系统安装向导，请核对并确认 UAC。Mac 保留上一版应用作为恢复备份。账号、设备和配对不变。</p>
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog" data-cancel${BUSY_ATTR()}>取消</button>
    <button type="button" class="btn btn-primary" data-act="client-update-confirm"${BUSY_ATTR()}>退出界面并安装</button>
  </footer>
</div>`,
  );

acts["client-update-confirm"] = () =>
  runAction(async () => {
    try {
      await call("InstallClientUpdate");
    } finally {
      await readClientUpdate();
    }
  });

// ---- Scheduler -----------------------------------------------------------------

function schedulerAllowed() {
  return (
    unlocked() &&
    document.visibilityState === "visible" &&
    !S.busy &&
    !S.dialog &&
    !S.resourceOpening &&
    !SCHEDULER_HOLD.has(S.clientUpdate?.state)
  );
}

async function scheduledCheck() {
  const generation = S.generation;
  const current = await call("GetClientUpdate");
  if (generation !== S.generation || !unlocked()) return false;
  if (SCHEDULER_HOLD.has(current?.state) && current?.state !== "checking") {
    S.clientUpdate = current;
    if (!S.busy && !S.dialog) renderKeepingInputs();
    return true;
  }
  const checked = await call("CheckClientUpdate");
  if (generation !== S.generation || !unlocked()) return false;
  storeClientUpdate(checked);
  return checked?.state !== "error";
}

hooks.clientUpdateSchedulerTick = () => scheduler.run(Date.now(), schedulerAllowed(), scheduledCheck);

// ---- Engine-component card -----------------------------------------------------

hooks.runtimeCard = (c) => {
  const platform = S.caps?.platform;
  if ((platform !== "windows" && platform !== "darwin") || protocolOf(c) !== "native") return "";
  const id = c.profile.id;
  const r = S.runtimeUpdates[id];
  const state = r?.state;
  const running = c.status?.runtime_version || r?.current || "旧组件 / 版本待核对";
  return card(
    "网络组件升级",
    "按连接升级",
    `<dl class="facts">
    ${fact("运行组件", running)}
    ${r?.version ? fact("签名版本", r.version) : ""}
  </dl>
  <p class="status-line${state === "error" ? " warning" : ""}" role="status" aria-live="polite">${esc(runtimeStateLabel(r))}</p>
  ${progress("网络组件下载进度", r)}
  ${updateError(r?.error)}
  <div class="toolbar">
    <button type="button" class="btn" data-act="runtime-update-check" data-id="${esc(id)}"${S.busy || [
      "checking",
      "downloading",
      "installing",
    ].includes(state)
      ? " disabled"
      : ""}>检查网络组件更新</button>
    ${state === "available" ? `<button type="button" class="btn btn-primary" data-act="runtime-update-download" data-id="${esc(id)}"${BUSY_ATTR()}>下载组件</button>` : ""}
    ${state === "ready" ? `<button type="button" class="btn btn-primary" data-act="runtime-update-install" data-id="${esc(id)}"${BUSY_ATTR()}>升级并验证</button>` : ""}
  </div>
  <p class="note">升级需要管理员确认，连接会短暂断开，并且必须完成全新的双身份握手和策略摘要核对；失败时恢复旧组件。已吊销或过期的授权、已断开的连接保持原状。</p>`,
  );
};

async function readRuntimeUpdate(id) {
  const update = await call("GetRuntimeUpdate", id);
  if (update && typeof update === "object") S.runtimeUpdates[id] = update;
}

function runtimeAction(id, method, { thenRefresh = false } = {}) {
  return runAction(async () => {
    try {
      const record = await call(method, id);
      if (record && typeof record === "object") S.runtimeUpdates[id] = record;
    } catch (err) {
      throw explained(err);
    } finally {
      if (thenRefresh) await refresh();
      try {
        await readRuntimeUpdate(id);
      } catch {
        // the record stays as the action left it
      }
    }
  });
}

acts["runtime-update-check"] = (el) => runtimeAction(el.dataset.id, "CheckRuntimeUpdate");
acts["runtime-update-download"] = (el) => runtimeAction(el.dataset.id, "DownloadRuntimeUpdate");
acts["runtime-update-install"] = (el) => {
  if (S.busy) return;
  S.runtimeTarget = el.dataset.id;
  openDialog("runtime-update");
};

hooks.dialogs["runtime-update"] = () => {
  const id = S.runtimeTarget;
  const c = S.connections.find((x) => x?.profile?.id === id);
  return dialogFrame(
    "升级当前连接的网络组件",
    `<div class="dialog-body">
  <p>${esc(c?.profile?.name || id || "")}将短暂断开并建立全新会话。保留双身份、配对、现有签名策略与其他连接。失败恢复旧组件，旧会话不会复用。</p>
  <p class="note">系统会请求管理员批准。已断开的连接保持断开；已吊销或过期的授权不会因回滚恢复。其他隧道、WireGuard、默认路由和 DNS 不会被更改。</p>
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog" data-cancel${BUSY_ATTR()}>取消</button>
    <button type="button" class="btn btn-primary" data-act="runtime-update-confirm"${BUSY_ATTR()}>确认升级当前连接</button>
  </footer>
</div>`,
  );
};

acts["runtime-update-confirm"] = () => {
  const id = S.runtimeTarget;
  if (S.busy || !id) return;
  S.dialog = "";
  runtimeAction(id, "InstallRuntimeUpdate", { thenRefresh: true });
};

// ---- Settings page -------------------------------------------------------------

const SETTINGS_TABS = [
  ["appearance", "外观"],
  ["auth", "本机登录"],
  ["network", "网络组件"],
  ["updates", "版本与更新"],
];

acts["settings-tab"] = (el) => {
  S.settingsTab = el.dataset.tab;
  renderKeepingInputs();
  if (S.settingsTab === "updates") readClientUpdate();
};

function appearanceTab() {
  const theme = S.caps?.theme || "system";
  const option = (value, text) => `<option value="${value}"${theme === value ? " selected" : ""}>${text}</option>`;
  return card(
    "界面主题",
    "",
    `<p class="muted">浅色、深色或跟随系统。</p>
  <select id="settings-theme" aria-label="界面主题" data-input="settings-theme"${BUSY_ATTR()}>
    ${option("system", "跟随系统")}${option("light", "浅色")}${option("dark", "深色")}
  </select>
  <p class="note">固定工作区布局；多连接与运行记录分页显示。</p>`,
  );
}

acts["settings-theme"] = (el) => {
  const value = el.value;
  runAction(async () => {
    await call("SetTheme", value);
    S.caps.theme = value;
  });
};

function authTab() {
  const caps = S.caps ?? {};
  const configured = caps.password_configured === true;
  return card(
    "本机登录",
    caps.native_authentication === true ? "系统认证可用" : "本机密码",
    `<p class="note">只保护本机窗口；不替代服务端端点身份。</p>
  <form class="settings-form" data-submit="settings-password" novalidate>
    <div class="field"><label for="settings-user">用户名</label>
      <input id="settings-user" name="username" type="text" autocomplete="username" required maxlength="64" value="${esc(caps.username ?? "")}"></div>
    <div class="field"><label for="settings-password">新密码</label>
      <input id="settings-password" name="password" type="password" autocomplete="new-password" required minlength="12" maxlength="1024" aria-describedby="settings-password-hint">
      <small id="settings-password-hint" class="hint">至少 12 个字符</small></div>
    <div class="field"><label for="settings-confirm">确认密码</label>
      <input id="settings-confirm" name="confirm" type="password" autocomplete="new-password" required maxlength="1024"></div>
    <button type="submit" class="btn btn-primary"${BUSY_ATTR()}>${S.busy ? "保存中…" : configured ? "更新本机密码" : "设置本机密码"}</button>
  </form>
  <p class="note">Argon2id 加盐哈希只保存在本机。锁定不影响 后台连接与 CLI。</p>`,
  );
}

acts["settings-password"] = (el) => {
  const form = el.closest("form") ?? el;
  const username = form.querySelector("#settings-user")?.value ?? "";
  const password = form.querySelector("#settings-password")?.value ?? "";
  const confirm = form.querySelector("#settings-confirm")?.value ?? "";
  if (password !== confirm) {
    S.error = "两次密码不一致";
    renderKeepingInputs();
    return;
  }
  runAction(async () => {
    await call("SetPassword", username, password);
    S.caps.username = username.trim();
    S.caps.password_configured = true;
    for (const id of ["settings-password", "settings-confirm"]) {
      const input = document.getElementById(id);
      if (input) input.value = "";
    }
  });
};

function networkTab() {
  const caps = S.caps ?? {};
  return card(
    "网络组件",
    String(caps.platform ?? ""),
    `<dl class="facts">
    ${fact("本机组件", caps.network_supported === true ? "Corvane 系统服务" : "Windows 适配待完成")}
    ${fact("控制入口", "tarnvex up|down|status <连接名>")}
    ${fact("网络范围", "服务端签名业务路由；不更改默认路由和 DNS")}
    ${fact("身份认证", "Ed25519 + ML-DSA-65")}
  </dl>
  <p class="note">网络组件安装需要系统管理权限；数据引擎独立运行。关闭窗口或退出界面均会结束客户端界面，不会断开后台连接。要停止连接，请点击“断开”。</p>`,
  );
}

hooks.pages.settings = () => {
  const tab = SETTINGS_TABS.some(([t]) => t === S.settingsTab) ? S.settingsTab : "appearance";
  const body = { appearance: appearanceTab, auth: authTab, network: networkTab, updates: clientUpdateCard }[tab]();
  return `<section class="page settings-page">
  <div><h1 class="page-title">设置</h1><p class="muted">本机偏好与登录方式</p></div>
  <div class="tabs" role="tablist" aria-label="设置分类">${SETTINGS_TABS.map(
    ([t, label]) =>
      `<button type="button" role="tab" id="settings-tab-${t}" class="tab" aria-selected="${t === tab}" aria-controls="settings-panel" tabindex="${
        t === tab ? 0 : -1
      }" data-act="settings-tab" data-tab="${t}">${label}</button>`,
  ).join("")}</div>
  <div id="settings-panel" role="tabpanel" aria-labelledby="settings-tab-${tab}">${body}</div>
</section>`;
};

// ---- Activity page -------------------------------------------------------------

hooks.pages.activity = () => {
  const events = Array.isArray(S.activity.events) ? S.activity.events : [];
  const { page, count, items } = paginate(events, S.activity.page, activityPageSize(window.innerHeight));
  S.activity.page = page;
  const rows = items
    .map((e, i) => {
      const message = activityMessage(e, S.connections);
      const failed = e?.result === "failed" || e?.result === "rollback-failed";
      return `<li><button type="button" class="activity-row${failed ? " failed" : ""}" data-act="activity-open" data-index="${
        page * activityPageSize(window.innerHeight) + i
      }"><time class="activity-time mono">${esc(activityTime(e?.time))}</time><span class="activity-text">${esc(message)}</span></button></li>`;
    })
    .join("");
  return `<section class="page activity-page">
  <div class="page-head"><div><h1 class="page-title">运行记录</h1><p class="muted">本机历史记录 · 重启后保留最近 2,000 条</p></div>
    <button type="button" class="btn" data-act="export-activity"${BUSY_ATTR()}>导出日志</button></div>
  ${S.activity.warning ? `<p class="alert" role="alert">${esc(S.activity.warning)}</p>` : ""}
  ${events.length ? `<ul class="activity-list">${rows}</ul>` : `<p class="empty muted">暂无记录；后续本机操作将自动保存。</p>`}
  ${pager("activity-page", page, count, "运行记录分页")}
  <p class="note">包含本机操作及窗口运行期间观测到的状态；后台引擎日志独立保存。记录不含密钥或配置明文。</p>
</section>`;
};

acts["activity-page"] = (el) => {
  S.activity.page = Number(el.dataset.page) || 0;
  renderKeepingInputs();
};

acts["activity-open"] = (el) => {
  const e = S.activity.events[Number(el.dataset.index)];
  if (e) showFullText(activityMessage(e, S.connections));
};

acts["export-activity"] = () => runAction(() => call("ExportDiagnostics"));

