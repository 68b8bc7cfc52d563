// The network settings form and the name-and-note and remove dialogs.
import { call } from "../bridge.js";
import { cut, esc } from "../format.js";
import { S, hooks, selectedConnection } from "../state.js";
import { acts, closeDialog, refresh, renderKeepingInputs, runAction } from "../shell.js";
import { BUSY_ATTR, dialogFrame } from "./frame.js";

// Network settings form.
acts["open-network-settings"] = () => {
  const c = selectedConnection();
  if (!c) return;
  const id = c.profile.id;
  runAction(async () => {
    const settings = await call("ConnectionSettings", id);
    S.networkSettings = { id, settings: settings && typeof settings === "object" ? settings : {} };
    S.page = "network-settings";
  });
};

hooks.pages["network-settings"] = () => {
  const loaded = S.networkSettings;
  const c = S.connections.find((x) => x?.profile?.id === loaded?.id) ?? null;
  if (!loaded) return '<section class="page"></section>';
  const s = loaded.settings;
  const networkProfile = s.network_policy != null;
  const running = (c?.status?.state ?? "down") !== "down";
  const ro = (on) => (on ? " readonly" : "");
  const field = (label, id, name, value, attrs) =>
    `<label class="field"><span>${label}</span><input id="${id}" name="${name}" value="${esc(value)}"${attrs}></label>`;
  const seconds = Number(s.session_seconds) > 0 ? Number(s.session_seconds) : 600;
  return `<section class="page form-page">
  <div class="page-head">
    <div><p class="eyebrow">CONNECTION SETTINGS</p><h1>编辑连接</h1><p class="conn-subtitle mono">${esc(loaded.id)} · 保存实际网络参数</p></div>
    <button type="button" class="btn" data-act="network-back">返回</button>
  </div>
  <form class="card settings-form" data-submit="save-network" novalidate>
    ${field("服务器地址 / UDP 端口", "net-address", "address", s.address ?? "", ' type="text" required maxlength="128" autocomplete="off"')}
    <div class="field-row">
      ${field("本机虚拟 IPv4", "net-local-ip", "local_ip", s.local_ip ?? "", ` type="text" required autocomplete="off"${ro(networkProfile)}`)}
      ${field("对端虚拟 IPv4", "net-peer-ip", "peer_ip", s.peer_ip ?? "", ` type="text" required autocomplete="off"${ro(networkProfile)}`)}
    </div>
    <div class="field-row">
      ${field("物理接口", "net-physical", "physical_interface", s.physical_interface ?? "", ` type="text" autocomplete="off"${ro(s.mode !== "client")}`)}
      ${field("完整新握手间隔 / 秒", "net-seconds", "session_seconds", seconds, ' type="number" min="60" max="600" step="1" required')}
    </div>
    <p class="muted">${networkProfile ? "虚拟 IP 与业务网段由服务端签名分配，本机不能扩大访问范围。" : "虚拟 IP 必须与服务端的授权对应。"}保存不会修改双方身份、公钥固定值或密码算法。</p>
    ${
      running
        ? `<div class="notice"><span>连接仍在运行。请先断开此连接，再保存。</span><button type="button" class="btn" data-act="network-disconnect"${BUSY_ATTR()}>断开此连接</button></div>`
        : ""
    }
    ${S.error ? `<p class="form-error" role="alert">${esc(cut(S.error, 130, false))}</p>` : ""}
    <div class="toolbar"><button type="submit" class="btn btn-primary"${S.busy || running ? " disabled" : ""}>保存网络配置</button></div>
  </form>
</section>`;
};

acts["network-back"] = () => {
  if (S.busy) return;
  hooks.cancelInvitationChecker();
  S.error = "";
  S.page = "connection";
  renderKeepingInputs();
};

acts["network-disconnect"] = () => {
  const id = S.networkSettings?.id;
  if (!id) return;
  runAction(async () => {
    await call("ChangeConnection", id, "down");
    await refresh();
  });
};

acts["save-network"] = (form) => {
  const loaded = S.networkSettings;
  if (!loaded || S.busy) return;
  if (!form.checkValidity()) {
    form.reportValidity();
    return;
  }
  const v = (name) => form.elements[name].value;
  const settings = {
    ...loaded.settings,
    address: v("address"),
    local_ip: v("local_ip"),
    peer_ip: v("peer_ip"),
    physical_interface: v("physical_interface"),
    session_seconds: Number(v("session_seconds")),
  };
  runAction(async () => {
    const saved = await call("SaveConnectionSettings", loaded.id, settings);
    S.networkSettings = { id: loaded.id, settings: saved && typeof saved === "object" ? saved : settings };
    S.page = "connection";
    await refresh();
  });
};

// Name-and-note dialog.
hooks.dialogs.edit = () => {
  const c = selectedConnection();
  const p = c?.profile ?? {};
  const error = S.error ? `<p class="form-error" role="alert">${esc(S.error)}</p>` : "";
  return dialogFrame(
    "连接显示信息",
    `<form class="dialog-body" data-submit="save-profile" novalidate>
  <p class="muted">只修改本机名称与备注；实际身份、地址和路由保持不变。</p>
  <label class="field"><span>系统配置名</span><input id="edit-id" name="id" class="mono" value="${esc(
    p.id ?? "",
  )}" readonly pattern="[a-z][a-z0-9\\-]{0,31}" maxlength="32"></label>
  <label class="field"><span>显示名称</span><input id="edit-name" name="name" value="${esc(p.name ?? "")}" required maxlength="100" autocomplete="off"></label>
  <label class="field"><span>服务端地址备注 <small class="tag">仅用于显示</small></span><input id="edit-endpoint" name="endpoint" value="${esc(
    p.endpoint ?? "",
  )}" maxlength="128" autocomplete="off"></label>
  <label class="field"><span>备注</span><textarea id="edit-note" name="note" maxlength="300" rows="3">${esc(p.note ?? "")}</textarea></label>
  <p class="muted small">${
    c?.installed ? "网络参数由各连接的配置维护；删除连接会卸载该连接的系统后台服务。" : "未安装：删除记录不会撤销服务器授权。"
  }</p>
  ${error}
  <footer class="dialog-actions">
    <button type="button" class="btn btn-danger-quiet" data-act="edit-remove"${BUSY_ATTR()}>删除连接</button>
    <div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${BUSY_ATTR()}>取消</button>
    <button type="submit" class="btn btn-primary"${BUSY_ATTR()}>保存</button>
  </footer>
</form>`,
  );
};

acts["edit-remove"] = () => {
  const c = selectedConnection();
  if (!c || S.busy) return;
  hooks.cancelInvitationChecker();
  S.removal = { id: c.profile.id, name: c.profile.name || c.profile.id, installed: c.installed === true };
  S.error = "";
  S.dialog = "remove";
  renderKeepingInputs();
};

acts["save-profile"] = (form) => {
  if (S.busy) return;
  if (!form.checkValidity()) {
    form.reportValidity();
    return;
  }
  const c = selectedConnection();
  if (!c) return;
  const v = (name) => form.elements[name].value;
  const id = c.profile.id;
  const entry = { id, name: v("name"), endpoint: v("endpoint"), note: v("note") };
  if (c.profile.protocol) entry.protocol = c.profile.protocol;
  runAction(async () => {
    await call("SaveProfile", entry);
    S.dialog = "";
    S.selected = id;
    S.page = "connection";
    await refresh();
  });
};

// Remove dialog.
hooks.dialogs.remove = () => {
  const target = S.removal ?? { id: "", name: "", installed: false };
  const error = S.error ? `<p class="form-error" role="alert">${esc(S.error)}</p>` : "";
  return dialogFrame(
    "删除连接",
    `<div class="dialog-body">
  <p>确定删除“${esc(target.name)}”？</p>
  <p class="muted">${
    target.installed
      ? "这会立即断开此连接、卸载它的系统后台服务并删除列表记录。系统会请求管理员授权；取消时保留连接记录。"
      : "仅删除本机列表记录。"
  }</p>
  <p class="muted small">其他连接不受影响。身份密钥与恢复备份保留；服务器上的设备授权不会自动撤销，请在后台单独撤销。</p>
  ${error}
  <footer class="dialog-actions">
    <div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog" data-cancel${BUSY_ATTR()}>取消</button>
    <button type="button" class="btn btn-danger" data-act="confirm-remove"${BUSY_ATTR()}>${
      S.busy ? "正在删除…" : target.installed ? "断开并删除" : "删除记录"
    }</button>
  </footer>
</div>`,
  );
};

acts["confirm-remove"] = () => {
  const target = S.removal;
  if (!target || S.busy) return;
  runAction(async () => {
    await call("RemoveProfile", target.id);
    delete S.checks[target.id];
    delete S.resourceDirectories[target.id];
    if (S.resourceChannel === target.id) S.resourceChannel = null;
    S.dialog = "";
    S.removal = null;
    if (S.enrollmentView?.profile === target.id || S.enrollmentView?.id === target.id) S.enrollmentView = null;
    S.page = "connection";
    await refresh();
  });
};

export { closeDialog };
