// Boot: handlers, the first capability read, then the periodic timers.
import { call, errorText, onWindowState } from "./bridge.js";
import { S, hooks, unlocked } from "./state.js";
import { acts, closeDialog, dialogControls, onWindowState as handleWindowState, refresh, render, renderKeepingInputs, root } from "./shell.js";
import "./views/frame.js";
import "./views/workspace.js";
import "./views/connection.js";
import "./views/editors.js";
import "./views/route-editor.js";
import "./views/updates.js";
import "./views/wireguard-routes.js";
import "./views/imports.js";
import "./views/resources.js";
import "./views/setup.js";

const visible = () => document.visibilityState === "visible";

function dispatch(kind, event) {
  const el = event.target.closest?.(`[data-${kind}]`);
  if (!el || !root().contains(el)) return;
  const handler = acts[el.dataset[kind]];
  if (!handler) return;
  if (kind === "submit") event.preventDefault();
  if (kind === "act" && el.disabled) return;
  handler(el, event);
}

// Left/Right move through a tab list (wrapping), Home and End jump to its
// ends; the new tab is activated and focused.
function tabKeys(event) {
  const tab = event.target.closest?.('[role="tab"]');
  if (!tab) return false;
  const list = tab.closest('[role="tablist"]');
  if (!list) return false;
  const tabs = [...list.querySelectorAll('[role="tab"]')];
  const at = tabs.indexOf(tab);
  let next;
  if (event.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
  else if (event.key === "ArrowRight") next = (at + 1) % tabs.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = tabs.length - 1;
  else return false;
  event.preventDefault();
  const id = tabs[next].id;
  tabs[next].click();
  requestAnimationFrame(() => document.getElementById(id)?.focus());
  return true;
}

function dialogKeys(event) {
  if (!S.dialog) return;
  if (event.key === "Escape") {
    event.preventDefault();
    if (!S.busy) closeDialog();
    return;
  }
  if (event.key !== "Tab") return;
  const controls = dialogControls();
  if (controls.length === 0) return;
  event.preventDefault();
  const at = controls.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : at < 0 || at >= controls.length - 1 ? 0 : at + 1;
  controls[next].focus();
}

// The periodic timers. Each checks its own conditions when it fires.
function startTimers() {
  setInterval(() => {
    if (visible() && unlocked() && !S.busy && !S.dialog && !S.refreshing) refresh();
  }, 3000);
  setInterval(() => {
    if (visible() && unlocked() && S.page === "setup" && !S.busy && !S.dialog && hooks.invitationCheckWanted()) hooks.invitationTick();
  }, 5000);
  setInterval(() => {
    if (unlocked() && visible() && !S.busy && !S.dialog && !hooks.invitationCheckInFlight()) hooks.autoConnectTick();
  }, 5000);
  setInterval(() => {
    const update = S.clientUpdate?.state;
    const wanted = (S.page === "settings" && S.settingsTab === "updates") || update === "downloading" || update === "installing";
    if (visible() && unlocked() && !S.busy && wanted) readClientUpdate();
  }, 1000);
  setInterval(() => {
    if (unlocked() && visible() && S.page === "connection" && S.connectionTab === "diagnostics" && S.selected && !S.busy && !S.dialog) {
      readRuntimeUpdate(S.selected);
    }
  }, 1000);
  setInterval(() => hooks.clientUpdateSchedulerTick(), 60000);
}

// Timer reads of the update records; failures are ignored.
async function readClientUpdate() {
  const generation = S.generation;
  try {
    const update = await call("GetClientUpdate");
    if (generation !== S.generation || !unlocked() || !update || typeof update !== "object") return;
    const changed = JSON.stringify(update) !== JSON.stringify(S.clientUpdate);
    S.clientUpdate = update;
    if (changed) renderKeepingInputs();
  } catch {
    // the next tick tries again
  }
}

async function readRuntimeUpdate(id) {
  const generation = S.generation;
  try {
    const update = await call("GetRuntimeUpdate", id);
    if (generation !== S.generation || !unlocked() || !update || typeof update !== "object") return;
    const changed = JSON.stringify(update) !== JSON.stringify(S.runtimeUpdates[id]);
    S.runtimeUpdates[id] = update;
    if (changed && !S.dialog) renderKeepingInputs();
  } catch {
    // the next tick tries again
  }
}

let resizeTimer = null;
function onResize() {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if (S.caps) renderKeepingInputs();
  }, 150);
}

async function boot() {
  const el = root();
  el.addEventListener("click", (event) => dispatch("act", event));
  el.addEventListener("input", (event) => dispatch("input", event));
  el.addEventListener("submit", (event) => dispatch("submit", event));
  el.addEventListener("focusout", (event) => dispatch("blur", event));
  el.addEventListener("keydown", (event) => {
    if (!tabKeys(event) && S.dialog) dialogKeys(event);
  });
  globalThis.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
    if (S.caps?.theme === "system") renderKeepingInputs();
  });

  try {
    S.caps = await call("Capabilities");
    if (!S.caps || typeof S.caps !== "object") S.caps = {};
    render();
    if (unlocked()) await refresh();
  } catch (err) {
    S.error = errorText(err);
    render();
  }

  startTimers();
  window.addEventListener("resize", onResize);
  onWindowState(() => handleWindowState());
  // Dialog keys also when the focus has left the page's root.
  document.addEventListener("keydown", (event) => {
    if (S.dialog && !root().contains(event.target)) dialogKeys(event);
  });
}

boot();
