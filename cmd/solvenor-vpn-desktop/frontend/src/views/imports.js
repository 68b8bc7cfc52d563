// The add-connection dialog and the entry and confirm dialogs of WireGuard
// and OpenVPN profile imports.
import { PICK_CANCELLED, call, pickCancelled } from "../bridge.js";
import { esc, joinList } from "../format.js";
import { S, hooks } from "../state.js";
import { acts, refresh, renderKeepingInputs, runAction } from "../shell.js";
import { dialogFrame } from "./frame.js";

const disabled = (on) => (on ? " disabled" : "");

// A file pick the user cancelled: said quietly in the dialog it came from.
let pickNote = "";

function dialogError() {
  if (S.error) return `<p class="form-error" role="alert">${esc(S.error)}</p>`;
  return pickNote === S.dialog ? `<p class="muted small" id="pick-note" role="status">${PICK_CANCELLED}</p>` : "";
}

// Picks a file on the desktop; resolves to the draft, or to null when the
// user cancelled the picker.
async function pick(method) {
  pickNote = "";
  const dialog = S.dialog;
  try {
    return await call(method);
  } catch (err) {
    if (!pickCancelled(err)) throw err;
    pickNote = dialog;
    return null;
  }
}

hooks.dialogs["add-connection"] = () =>
  dialogFrame(
    "新增连接",
    `<div class="dialog-body">
  <p class="muted">选择接入方式</p>
  <div class="choice-list">
    <button type="button" class="choice" data-act="add-invited"${disabled(S.busy)}><strong>管理员邀请</strong><span>使用邀请码或邀请文件</span></button>
    <button type="button" class="choice" data-act="add-wireguard"${disabled(S.busy)}><strong>WireGuard</strong><span>粘贴配置或导入 .conf 文件</span></button>
    <button type="button" class="choice" data-act="add-openvpn"${disabled(S.busy)}><strong>OpenVPN</strong><span>导入 Tunnelblick 使用的 .ovpn 配置</span></button>
  </div>
  <footer class="dialog-actions"><div class="spacer"></div><button type="button" class="btn" data-act="close-dialog" data-cancel${disabled(
    S.busy,
  )}>取消</button></footer>
</div>`,
  );

function switchDialog(name) {
  if (S.busy) return;
  pickNote = "";
  S.error = "";
  S.dialog = name;
  renderKeepingInputs();
}

acts["add-invited"] = () => {
  if (S.busy) return;
  hooks.openSetup(null);
  renderKeepingInputs();
};
acts["add-wireguard"] = () => switchDialog("wireguard-entry");
acts["add-openvpn"] = () => switchDialog("openvpn-entry");

const WG_PLACEHOLDER = "[Interface]\nPrivateKey = …\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = …\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24";

hooks.dialogs["wireguard-entry"] = () =>
  dialogFrame(
    "添加 WireGuard 连接",
    `<form class="dialog-body" data-submit="wireguard-next" novalidate>
  <label class="field"><span>连接名称</span><input id="wg-entry-name" name="entry-name" maxlength="100" autocomplete="off"></label>
  <label class="field"><span>配置内容</span><textarea id="wg-entry-text" name="text" rows="9" maxlength="65536" required spellcheck="false" autocomplete="off" placeholder="${esc(
    WG_PLACEHOLDER,
  )}"></textarea></label>
  ${dialogError()}
  <footer class="dialog-actions">
    <button type="button" class="btn" data-act="wireguard-file"${disabled(S.busy)}>选择配置文件</button>
    <div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${disabled(S.busy)}>取消</button>
    <button type="submit" class="btn btn-primary"${disabled(S.busy)}>${S.busy ? "正在核验…" : "下一步"}</button>
  </footer>
</form>`,
    { wide: true },
  );

function showWireGuardDraft(draft) {
  S.wireguardDraft = draft;
  S.dialog = "wireguard";
}

acts["wireguard-next"] = (form) => {
  if (S.busy) return;
  const area = form.elements.text;
  const text = area.value;
  // Its own field name: the confirm dialog's name field, rendered next,
  // must show the draft's name, not get this one's typed value back.
  const name = form.elements["entry-name"].value;
  pickNote = "";
  // The pasted key material leaves the page's controls at once.
  area.value = "";
  runAction(async () => showWireGuardDraft(await call("ImportWireGuardText", text, name)));
};

acts["wireguard-file"] = () => {
  if (S.busy) return;
  runAction(async () => {
    const draft = await pick("ImportWireGuard");
    if (draft) showWireGuardDraft(draft);
  });
};

function routeSummary(routes, shown) {
  const list = Array.isArray(routes) ? routes.map((r) => joinList(r)) : [];
  const head = list.slice(0, shown).join(", ");
  return list.length > shown ? `${head} 等 ${list.length} 条` : head;
}

const summaryRow = (label, value) => `<div class="fact"><dt>${label}</dt><dd class="mono">${esc(value)}</dd></div>`;

hooks.dialogs.wireguard = () => {
  const d = S.wireguardDraft ?? {};
  const cfg = d.configuration ?? {};
  const dns = Array.isArray(cfg.dns) ? cfg.dns : [];
  return dialogFrame(
    "导入 WireGuard",
    `<form class="dialog-body" data-submit="wireguard-install" novalidate>
  <p class="muted small">私钥只保存在本机安全存储中，不会显示，也不会发送到 Corvane 后台。</p>
  <label class="field"><span>连接名称</span><input id="wg-name" name="name" value="${esc(d.name ?? "")}" maxlength="100" required autocomplete="off"></label>
  <dl class="facts">
    ${summaryRow("本机地址", joinList(cfg.address))}
    ${summaryRow("服务端", joinList(cfg.endpoints))}
    ${summaryRow("分流路由", routeSummary(cfg.routes, 8))}
  </dl>
  <p class="muted small">只安装 IPv4 分流路由，不接管默认路由；安装需要本机管理员确认。</p>
  ${dns.length > 0 ? `<p class="warn-text">配置含 DNS：${esc(dns.join(", "))}。本版不接管 DNS，请确认继续使用系统 DNS。</p>` : ""}
  ${dialogError()}
  <label class="check"><input type="checkbox" id="wg-consent" name="consent" required${dns.length === 0 ? " checked" : ""}> 保留系统 DNS，不修改默认路由</label>
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${disabled(S.busy)}>取消</button>
    <button type="submit" class="btn btn-primary"${disabled(S.busy)}>${S.busy ? "正在安装…" : "安装并连接"}</button>
  </footer>
</form>`,
    { wide: true },
  );
};

// Installs the draft of a confirm dialog under the name typed there, then
// shows the new connection's page.
function installDraft(form, key, method, shown = () => {}) {
  const draft = S[key];
  if (!draft || S.busy) return;
  if (!form.checkValidity()) {
    form.reportValidity();
    return;
  }
  const name = form.elements.name.value;
  runAction(async () => {
    await call(method, draft.id, name, true);
    S.dialog = "";
    S[key] = null;
    S.selected = draft.id;
    S.page = "connection";
    shown();
    await refresh();
  });
}

acts["wireguard-install"] = (form) => installDraft(form, "wireguardDraft", "InstallWireGuard");

hooks.dialogs["openvpn-entry"] = () => {
  const supported = S.caps?.openvpn_supported === true;
  return dialogFrame(
    "导入 OpenVPN",
    `<div class="dialog-body">
  <p class="muted">支持单个 .ovpn 文件：证书与密钥内嵌在文件中，使用 TUN 模式与证书认证。</p>
  <p class="muted small">不执行配置中的脚本，不接管默认路由或 DNS；不支持的指令会被拒绝并说明原因。</p>
  ${supported ? "" : '<p class="warn-text">此构建未启用 OpenVPN 系统组件。macOS 先行验证，Windows 和 Linux 图形版尚待实机验收。</p>'}
  ${dialogError()}
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${disabled(S.busy)}>取消</button>
    <button type="button" class="btn btn-primary" data-act="openvpn-file"${disabled(S.busy || !supported)}>${S.busy ? "正在核验…" : "选择 .ovpn 文件"}</button>
  </footer>
</div>`,
  );
};

acts["openvpn-file"] = () => {
  if (S.busy || S.caps?.openvpn_supported !== true) return;
  runAction(async () => {
    const draft = await pick("ImportOpenVPN");
    if (!draft) return;
    S.openvpnDraft = draft;
    S.dialog = "openvpn";
  });
};

hooks.dialogs.openvpn = () => {
  const d = S.openvpnDraft ?? {};
  const cfg = d.configuration ?? {};
  const expires = cfg.certificate_expires ? new Date(cfg.certificate_expires) : null;
  const date = expires && !Number.isNaN(expires.getTime()) ? expires.toLocaleDateString() : "";
  return dialogFrame(
    "确认 OpenVPN 连接",
    `<form class="dialog-body" data-submit="openvpn-install" novalidate>
  <label class="field"><span>连接名称</span><input id="ovpn-name" name="name" value="${esc(d.name ?? "")}" maxlength="100" required autocomplete="off"></label>
  <dl class="facts">
    ${summaryRow("服务端", joinList(cfg.endpoints))}
    ${summaryRow("传输", `${String(cfg.transport ?? "").toUpperCase()} · TUN`)}
    ${summaryRow("路由", routeSummary(cfg.routes, 3))}
    ${summaryRow("证书有效期至", date)}
  </dl>
  <p class="muted small">证书与私钥只保存在本机受保护位置。</p>
  <p class="muted small">只安装配置中的分流路由，不接管默认路由或 DNS。</p>
  <p class="muted small">安装需要本机管理员确认。</p>
  ${dialogError()}
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${disabled(S.busy)}>取消</button>
    <button type="submit" class="btn btn-primary"${disabled(S.busy)}>${S.busy ? "正在安装…" : "安装并连接"}</button>
  </footer>
</form>`,
  );
};

acts["openvpn-install"] = (form) =>
  installDraft(form, "openvpnDraft", "InstallOpenVPN", () => (S.connectionTab = "overview"));
