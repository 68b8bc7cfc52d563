// The route editor of native connections: which of the server-authorised
// routes this connection carries, and the one-time upgrade that lets the
// engine apply a selection.
import { call } from "../bridge.js";
import { esc } from "../format.js";
import { checkRouteList } from "../routes.js";
import { S, hooks, selectedConnection } from "../state.js";
import { acts, refresh, renderKeepingInputs, runAction } from "../shell.js";
import { BUSY_ATTR, dialogFrame, showFieldMessage } from "./frame.js";

const LIMIT = 128;

function load(record) {
  const routes = Array.isArray(record?.routes) ? record.routes : [];
  S.routeEditor = { record: record ?? {}, text: routes.join("\n"), follow: record?.follow_server === true, invalid: "" };
}

const clearOther = hooks.clearViewsOnLock;
hooks.clearViewsOnLock = () => {
  clearOther();
  S.routeEditor = null;
};

const openOther = acts["edit-routes"];
acts["edit-routes"] = (el) => {
  if (el.dataset.editor !== "connection-routes") return openOther?.(el);
  const c = selectedConnection();
  if (S.busy || !c) return;
  const id = c.profile.id;
  runAction(async () => {
    load(await call("GetConnectionRoutes", id));
    S.dialog = "connection-routes";
  });
};

hooks.dialogs["connection-routes"] = () => {
  const ed = S.routeEditor;
  if (!ed) return dialogFrame("编辑路由", "");
  const r = ed.record;
  const native = r.protocol !== "openvpn";
  const supported = r.supported === true;
  const authorized = Array.isArray(r.authorized_routes) ? r.authorized_routes : [];
  const readOnly = S.busy || !supported || (native && ed.follow);
  const follow = native
    ? `<label class="check"><input type="checkbox" data-act="route-follow"${ed.follow ? " checked" : ""}${
        S.busy || !supported ? " disabled" : ""
      }> 使用服务端路由</label>
  <p class="muted small">服务端授权网段：${esc(authorized.length ? authorized.join(", ") : "暂无")}。自定义只能选择其中的网段或更小范围；服务端的拦截、到期和撤销仍然生效。</p>`
    : "";
  const hint = native ? "取消勾选后可编辑；留空仅保留隧道对端路由。" : "至少保留一条路由，不接管默认路由。";
  const invalid = ed.invalid ? `<p class="field-error" role="alert" id="route-editor-invalid">${esc(ed.invalid)}</p>` : "";
  const error = S.error ? `<p class="form-error" role="alert">${esc(S.error)}</p>` : "";
  const footer = supported
    ? `<p class="muted small">${r.connected ? "保存会短暂重连当前连接。" : "保存后保持断开。"}${
        native ? "只改变本机路由，不扩大服务端授权。" : "需要本机管理员确认。"
      }应用失败时恢复原路由。</p>
  <footer class="dialog-actions">
    <div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${BUSY_ATTR()}>取消</button>
    <button type="submit" class="btn btn-primary"${BUSY_ATTR()}>${S.busy ? "正在保存…" : r.connected ? "保存并重连" : "保存路由"}</button>
  </footer>`
    : `<p class="muted small">首次编辑需升级此连接的签名网络组件，会短暂重连。现有身份、授权和其他连接保留。</p>
  <footer class="dialog-actions">
    <div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${BUSY_ATTR()}>取消</button>
    <button type="button" class="btn btn-primary" data-act="enable-route-editor"${BUSY_ATTR()}>${S.busy ? "正在升级…" : "启用路由编辑"}</button>
  </footer>`;
  return dialogFrame(
    `编辑路由 · ${r.name ?? r.id ?? ""}`,
    `<form class="dialog-body" data-submit="save-connection-routes" novalidate>
  <p class="muted">${native ? "原生混合抗量子连接 · 本机分流选择" : "OpenVPN · 保留原证书与服务端配置"}</p>
  ${follow}
  <label class="field"><span>路由</span><textarea id="route-editor-text" name="routes" rows="8" maxlength="8192" class="mono" data-input="route-editor-text" data-blur="route-editor-check"${
    ed.invalid ? ' aria-invalid="true" aria-describedby="route-editor-invalid"' : ""
  }${readOnly ? " readonly" : ""}>${esc(ed.text)}</textarea></label>
  ${invalid}
  <p class="muted small">每行一个 IPv4 地址或 CIDR 网段。${hint}</p>
  ${error}
  ${footer}
</form>`,
    { wide: true },
  );
};

acts["route-editor-text"] = (el) => {
  if (!S.routeEditor) return;
  S.routeEditor.text = el.value;
  if (S.routeEditor.invalid) {
    S.routeEditor.invalid = "";
    showFieldMessage(el, "route-editor-invalid", "");
  }
};

// Leaving the field checks the list at once (not while the routes follow
// the server: the list is the server's then).
acts["route-editor-check"] = (el) => {
  const ed = S.routeEditor;
  if (!ed || S.busy) return;
  const native = ed.record.protocol !== "openvpn";
  if (native && ed.follow) return;
  ed.text = el.value;
  const { error } = checkRouteList(ed.text, LIMIT, native);
  if (error === ed.invalid) return;
  ed.invalid = error;
  showFieldMessage(el, "route-editor-invalid", error);
};

acts["route-follow"] = (el) => {
  const ed = S.routeEditor;
  if (!ed || S.busy) return;
  ed.follow = el.checked;
  if (ed.follow) ed.text = (ed.record.authorized_routes ?? []).join("\n");
  ed.invalid = "";
  S.error = "";
  renderKeepingInputs();
};

acts["save-connection-routes"] = () => {
  const ed = S.routeEditor;
  if (!ed || S.busy || ed.record.supported !== true) return;
  const native = ed.record.protocol !== "openvpn";
  const follow = native && ed.follow;
  const { items, error } = checkRouteList(ed.text, LIMIT, native);
  if (!follow && error) {
    ed.invalid = error;
    renderKeepingInputs();
    requestAnimationFrame(() => document.getElementById("route-editor-text")?.focus());
    return;
  }
  const r = ed.record;
  runAction(async () => {
    await call("SaveConnectionRoutes", r.id, r.revision ?? "", follow, items);
    S.dialog = "";
    S.routeEditor = null;
    await refresh();
  });
};

acts["enable-route-editor"] = () => {
  const ed = S.routeEditor;
  if (!ed || S.busy) return;
  const id = ed.record.id;
  runAction(async () => {
    await call("EnableNativeRouteEditor", id);
    load(await call("GetConnectionRoutes", id));
    await refresh();
  });
};
