// The route editor of WireGuard connections: the routes of the one peer,
// checked before they go to the desktop.
import { call } from "../bridge.js";
import { esc } from "../format.js";
import { checkRouteList } from "../routes.js";
import { S, hooks, selectedConnection } from "../state.js";
import { acts, refresh, renderKeepingInputs, runAction } from "../shell.js";
import { dialogFrame, showFieldMessage } from "./frame.js";

const LIMIT = 256;

const count = (text) => checkRouteList(text, Number.MAX_SAFE_INTEGER, true).items.length;

const clearOther = hooks.clearViewsOnLock;
hooks.clearViewsOnLock = () => {
  clearOther();
  S.wireguardRoutes = null;
};

const openOther = acts["edit-routes"];
acts["edit-routes"] = (el) => {
  if (el.dataset.editor !== "wireguard-routes") return openOther?.(el);
  const c = selectedConnection();
  if (S.busy || !c) return;
  const id = c.profile.id;
  runAction(async () => {
    const record = await call("GetWireGuardRoutes", id);
    const routes = Array.isArray(record?.routes) ? record.routes : [];
    S.wireguardRoutes = { record: record ?? {}, text: routes.join("\n"), message: "" };
    S.dialog = "wireguard-routes";
  });
};

hooks.dialogs["wireguard-routes"] = () => {
  const ed = S.wireguardRoutes;
  if (!ed) return dialogFrame("编辑路由", "");
  const r = ed.record;
  return dialogFrame(
    `编辑路由 · ${r.name ?? ""}`,
    `<form class="dialog-body" data-submit="save-wireguard-routes" novalidate>
  ${r.warning ? `<p class="status-line warning">${esc(r.warning)}</p>` : ""}
  <p class="muted small"><span id="wg-route-count">${count(ed.text)} / ${LIMIT} 条</span></p>
  <p class="muted small">每行一个 IPv4 地址或 CIDR 网段，最多 256 条，可滚动查看。单个 IP 会保存为 /32；未列出的地址继续按系统路由连接。</p>
  <label class="field"><span>路由</span><textarea id="wg-route-text" name="routes" rows="10" maxlength="8192" class="mono" data-input="wireguard-route-text" data-blur="wireguard-route-check"${
    S.busy ? " readonly" : ""
  }${ed.message ? ' aria-invalid="true" aria-describedby="wg-route-invalid"' : ""}>${esc(ed.text)}</textarea></label>
  ${ed.message ? `<p class="field-error" role="alert" id="wg-route-invalid">${esc(ed.message)}</p>` : ""}
  ${S.error ? `<p class="form-error" role="alert">${esc(S.error)}</p>` : ""}
  <p class="muted small">${r.connected ? "保存需要本机管理员确认，并短暂重连此连接。" : "保存需要本机管理员确认，连接保持断开。"}</p>
  <footer class="dialog-actions"><div class="spacer"></div>
    <button type="button" class="btn" data-act="close-dialog"${S.busy ? " disabled" : ""}>取消</button>
    <button type="submit" class="btn btn-primary"${S.busy ? " disabled" : ""}>${S.busy ? "正在保存…" : r.connected ? "保存并重连" : "保存路由"}</button></footer>
</form>`,
    { wide: true },
  );
};

acts["wireguard-route-text"] = (el) => {
  const ed = S.wireguardRoutes;
  if (!ed) return;
  ed.text = el.value;
  if (ed.message) {
    ed.message = "";
    showFieldMessage(el, "wg-route-invalid", "");
  }
  const label = document.getElementById("wg-route-count");
  if (label) label.textContent = `${count(ed.text)} / ${LIMIT} 条`;
};

// Leaving the field checks the list at once.
acts["wireguard-route-check"] = (el) => {
  const ed = S.wireguardRoutes;
  if (!ed || S.busy) return;
  ed.text = el.value;
  const { error } = checkRouteList(ed.text, LIMIT, false);
  if (error === ed.message) return;
  ed.message = error;
  showFieldMessage(el, "wg-route-invalid", error);
};

acts["save-wireguard-routes"] = () => {
  const ed = S.wireguardRoutes;
  if (!ed || S.busy) return;
  const checked = checkRouteList(ed.text, LIMIT, false);
  if (checked.error) {
    ed.message = checked.error;
    renderKeepingInputs();
    requestAnimationFrame(() => document.getElementById("wg-route-text")?.focus());
    return;
  }
  runAction(async () => {
    await call("SaveWireGuardRoutes", ed.record.id, ed.record.revision, checked.items);
    S.dialog = "";
    S.wireguardRoutes = null;
    await refresh();
  });
};
