// The shell: render, render keeping inputs, the action runner, the refresh,
// lock and window-state handling, and the controls' event dispatch.
import { call, errorText } from "./bridge.js";
import { changeKey, clockTime, esc, formatBytes } from "./format.js";
import { S, hooks, selectedConnection, unlocked } from "./state.js";

// Named handlers of rendered controls: a control names its handler with
// data-act (click), data-input (input) or data-submit (form submit).
export const acts = {};

// The markup builders of the views, filled in by the view modules.
export const views = {
  initial: () => "",
  locked: () => "",
  workspace: () => "",
  dialog: () => "",
};

export const root = () => document.getElementById("app");

export function appliedTheme() {
  const theme = S.caps?.theme;
  if (theme === "light" || theme === "dark") return theme;
  const dark = globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches;
  return dark ? "dark" : "light";
}

function applyTheme() {
  const theme = appliedTheme();
  document.documentElement.dataset.theme = theme;
  root().dataset.theme = theme;
  const platform = String(S.caps?.platform ?? "");
  document.documentElement.dataset.platform = platform;
  root().dataset.platform = platform;
}

export function render() {
  S.dirty = false;
  const el = root();
  if (!el) return;
  if (!S.caps) {
    el.innerHTML = views.initial() + (S.dialog ? views.dialog() : "");
  } else {
    applyTheme();
    const body = unlocked() ? views.workspace() : views.locked();
    el.innerHTML = `<div class="shell"${S.dialog ? " inert" : ""}>${body}</div>` + (S.dialog ? views.dialog() : "");
  }
  if (S.dialog) requestAnimationFrame(focusDialog);
}

export function dialogControls() {
  const dialog = root()?.querySelector(".dialog");
  if (!dialog) return [];
  return [...dialog.querySelectorAll("button, input, textarea")].filter((el) => !el.disabled && el.offsetParent !== null);
}

// The first control to focus in a dialog: its cancel button, else its first
// enabled input, writable text area or enabled button, in that order.
function focusDialog() {
  const dialog = root()?.querySelector(".dialog");
  if (!dialog || dialog.contains(document.activeElement)) return;
  const first = (selector) => [...dialog.querySelectorAll(selector)].find((el) => !el.disabled && !el.readOnly);
  const target =
    first("button[data-cancel]") ?? first("input:not([type=hidden])") ?? first("textarea") ?? first("button");
  target?.focus();
}

// Renders and puts back what the user had in the controls: values, checked
// state, focus, selection and scroll position.
export function renderKeepingInputs() {
  const el = root();
  if (!el) return render();
  const active = document.activeElement;
  const saved = [...el.querySelectorAll("input, textarea, select")].map((c) => ({
    id: c.id,
    name: c.name,
    type: c.type,
    value: c.value,
    checked: c.checked,
    focused: c === active,
    start: selectable(c) ? c.selectionStart : null,
    end: selectable(c) ? c.selectionEnd : null,
    top: c.scrollTop,
    left: c.scrollLeft,
  }));
  const sectionTab = active?.closest?.("[data-section-tab]")?.dataset.sectionTab ?? null;
  render();
  // Focus and caret go back at once, before the next key press: a control
  // left unfocused until the next frame would lose the keys typed meanwhile.
  for (const s of saved) {
    const c = findControl(el, s);
    if (!c || c.type === "file") continue;
    if (c.type === "checkbox" || c.type === "radio") c.checked = s.checked;
    else if (!c.readOnly && !c.disabled) c.value = s.value;
    if (s.focused) c.focus({ preventScroll: true });
    if (s.focused && s.start !== null && selectable(c)) {
      try {
        c.setSelectionRange(s.start, s.end);
      } catch {
        // a control whose kind has no selection
      }
    }
    c.scrollTop = s.top;
    c.scrollLeft = s.left;
  }
  if (sectionTab !== null) root()?.querySelector(`[data-section-tab="${CSS.escape(sectionTab)}"]`)?.focus();
}

function selectable(c) {
  return c.tagName === "TEXTAREA" || ["text", "search", "password", "url", "tel", "email"].includes(c.type);
}

function findControl(el, s) {
  if (s.id) {
    const byId = el.querySelector(`#${CSS.escape(s.id)}`);
    if (byId) return byId;
  }
  if (!s.name) return null;
  const named = [...el.querySelectorAll(`[name="${CSS.escape(s.name)}"]`)];
  if (s.type === "radio" || s.type === "checkbox") return named.find((c) => c.value === s.value) ?? null;
  return named[0] ?? null;
}

// Runs one user action that calls the desktop. One at a time: while one
// runs, others are ignored. Resolves to true when the action succeeded.
// A window-state event that finds the window locked ends the running action's
// hold on the page: the action's own call still finishes, but its outcome
// no longer clears busy or shows an error.
let actionToken = 0;

export async function runAction(action) {
  if (S.busy) return false;
  S.busy = true;
  S.error = "";
  const token = ++actionToken;
  renderKeepingInputs();
  let ok = true;
  try {
    await action();
  } catch (err) {
    if (token === actionToken) S.error = errorText(err);
    ok = false;
  }
  if (token !== actionToken) return false;
  if (S.page === "setup" && unlocked()) await refresh();
  if (unlocked()) await reloadActivity();
  S.busy = false;
  renderKeepingInputs();
  return ok;
}

function inputFocused(withTextArea) {
  const a = document.activeElement;
  if (!a) return false;
  return a.tagName === "INPUT" || a.tagName === "SELECT" || (withTextArea && a.tagName === "TEXTAREA");
}

// Reads the connection list. One read at a time; a result that arrives after
// a lock or window-state event is dropped.
export async function refresh() {
  if (!unlocked() || S.refreshing) return;
  S.refreshing = true;
  const generation = S.generation;
  try {
    const list = await call("Connections");
    if (generation === S.generation && unlocked()) {
      const connections = Array.isArray(list) ? list : [];
      if (changeKey(connections) !== changeKey(S.connections)) S.dirty = true;
      S.connections = connections;
      if (!connections.some((c) => c?.profile?.id === S.selected)) S.selected = connections[0]?.profile?.id ?? null;
      S.lastRefresh = new Date();
      await reloadActivity();
      hooks.afterRefresh();
    }
  } catch (err) {
    if (generation === S.generation) {
      S.error = errorText(err);
      S.dirty = true;
    }
  } finally {
    S.refreshing = false;
  }
  if (generation !== S.generation) return;
  if (unlocked()) hooks.clientUpdateSchedulerTick();
  if (S.dialog) return;
  if (S.page === "resources") {
    if (S.dirty && !inputFocused(false)) renderKeepingInputs();
  } else if (S.page === "activity") {
    if (S.dirty) renderKeepingInputs();
  } else if (S.page === "connection") {
    if (S.dirty && !inputFocused(true)) renderKeepingInputs();
    updateFlowBar();
    const label = root()?.querySelector("#refresh-time");
    if (label && S.lastRefresh) label.textContent = `最近更新 ${clockTime(S.lastRefresh)}`;
  }
}

export function flowFigures(connection) {
  const t = connection?.traffic;
  const available = t?.available === true;
  const rate = (v) => (available && t.rate_ready === true ? `${formatBytes(v)}/s` : available ? "采样中" : "—");
  return {
    rx: rate(t?.rx_bytes_per_second),
    tx: rate(t?.tx_bytes_per_second),
    rxTotal: available ? formatBytes(t.rx_bytes) : "—",
    txTotal: available ? formatBytes(t.tx_bytes) : "—",
    device: connection?.status?.device || "未连接",
    note: available ? "本机虚拟网卡统计，自接口创建起累计；不含全部外层传输开销。" : "当前无可用的虚拟网卡流量样本。",
  };
}

// Rewrites the flow bar's figures in place.
function updateFlowBar() {
  const bar = root()?.querySelector("#flow-bar");
  if (!bar) return;
  const f = flowFigures(selectedConnection());
  const set = (id, text) => {
    const el = bar.querySelector(`#${id}`);
    if (el) el.textContent = text;
  };
  set("flow-rx", f.rx);
  set("flow-tx", f.tx);
  set("flow-rx-total", f.rxTotal);
  set("flow-tx-total", f.txTotal);
  set("flow-device", f.device);
  bar.title = f.note;
  const footer = root()?.querySelector("#footer-note");
  if (footer) footer.title = f.note;
}

export async function reloadActivity() {
  const generation = S.generation;
  try {
    const history = await call("ActivityHistory");
    if (generation !== S.generation || !unlocked()) return;
    const events = Array.isArray(history?.events) ? history.events : [];
    const warning = typeof history?.warning === "string" ? history.warning : "";
    if (JSON.stringify(events) !== JSON.stringify(S.activity.events) || warning !== S.activity.warning) S.dirty = true;
    S.activity.events = events;
    S.activity.warning = warning;
  } catch {
    if (generation !== S.generation) return;
    const warning = "历史记录暂不可用，请刷新后重试。";
    if (S.activity.warning !== warning) S.dirty = true;
    S.activity.warning = warning;
  }
}

// What a lock drops from the page.
function clearOnLock() {
  S.enrollmentView = null;
  S.networkSettings = null;
  S.setupStep = 0;
  S.page = "resources";
  S.resourceGeneration += 1;
  S.routeSequence += 1;
  S.routes = { loading: false, snapshot: null, lookup: "", filter: "", error: "" };
  S.resourcesSection = "resources";
  S.resourceDirectories = {};
  S.resourceOpening = null;
  S.resourceInfo = null;
  S.generation += 1;
  S.loginMethod = "native";
  if (S.caps) S.caps.unlocked = false;
  S.connections = [];
  S.selected = null;
  S.dialog = "";
  S.removal = null;
  S.error = "";
  hooks.clearViewsOnLock();
}

export function lock() {
  return runAction(async () => {
    hooks.cancelAutoConnect();
    hooks.cancelInvitationChecker();
    await call("Lock");
    clearOnLock();
  });
}

export async function onWindowState() {
  hooks.cancelAutoConnect();
  hooks.cancelInvitationChecker();
  S.generation += 1;
  const generation = S.generation;
  let caps;
  try {
    caps = await call("Capabilities");
  } catch (err) {
    if (generation !== S.generation) return;
    S.error = errorText(err);
    render();
    return;
  }
  if (generation !== S.generation) return;
  S.caps = caps && typeof caps === "object" ? caps : {};
  if (!unlocked()) {
    clearOnLock();
    S.wireguardDraft = null;
    S.openvpnDraft = null;
    S.busy = false;
    actionToken += 1;
  }
  render();
  if (unlocked()) await refresh();
}

export function openDialog(name) {
  S.dialog = name;
  renderKeepingInputs();
}

// Closes the open dialog; ignored while an action runs. An open import
// draft is cancelled on the desktop first.
export async function closeDialog() {
  if (S.busy || !S.dialog) return;
  const drafts = [
    ["CancelWireGuardImport", S.wireguardDraft, () => (S.wireguardDraft = null)],
    ["CancelOpenVPNImport", S.openvpnDraft, () => (S.openvpnDraft = null)],
  ];
  for (const [method, draft, drop] of drafts) {
    if (!draft?.id) continue;
    try {
      await call(method, draft.id);
    } catch {
      // the draft is gone on the desktop's side as well after a lock
    }
    drop();
  }
  S.dialog = "";
  S.removal = null;
  S.error = "";
  renderKeepingInputs();
}

export function showFullText(text) {
  S.errorDialog = { text: String(text ?? ""), page: 0 };
  openDialog("error");
}

// Copies a text to the clipboard through the action runner, then marks the
// button as copied.
export async function copyText(key, text) {
  const ok = await runAction(async () => {
    if (!navigator.clipboard?.writeText) throw new Error("剪贴板不可用");
    await navigator.clipboard.writeText(text);
  });
  if (ok) {
    S.copied = key;
    renderKeepingInputs();
  }
}

export function copyButton(key, text, label, extraClass = "") {
  const copied = S.copied === key;
  return `<button type="button" class="btn ${extraClass}${copied ? " copied" : ""}" data-act="copy" data-key="${esc(
    key,
  )}" data-text="${esc(text)}" title="${copied ? "已复制" : esc(label)}"${S.busy ? " disabled" : ""}>${esc(label)}</button>`;
}

acts.copy = (el) => copyText(el.dataset.key, el.dataset.text);
acts["close-dialog"] = () => closeDialog();
acts["show-error"] = () => showFullText(S.error);
acts["clear-error"] = () => {
  S.error = "";
  renderKeepingInputs();
};
acts["full-text-page"] = (el) => {
  S.errorDialog.page = Number(el.dataset.page) || 0;
  renderKeepingInputs();
};
acts.lock = () => lock();
