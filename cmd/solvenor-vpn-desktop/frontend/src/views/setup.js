// The setup flow: joining with an administrator's invitation, the approval
// checks that follow it, and the scheduler that completes prepared
// enrollments by itself.
import { PICK_CANCELLED, call, errorText, pickCancelled } from "../bridge.js";
import { autoConnectBackoffMs, autoConnectCandidates, AUTO_CONNECT_PERIOD_MS, pausesAutoConnect, pickAutoConnect } from "../enrollment-model.js";
import { cut, esc } from "../format.js";
import { S, hooks, unlocked } from "../state.js";
import { acts, refresh, renderKeepingInputs, root, runAction } from "../shell.js";
import { BUSY_ATTR } from "./frame.js";

const EMPTY_CODE = "请粘贴管理员提供的完整邀请码，或选择导入邀请文件";
const CHECK_MISMATCH = "接入结果与当前连接不一致，请重新检查";
const IDENTITY_MISMATCH = "申请身份不一致，已停止自动接入";
const INSTALL_MISMATCH = "安装结果与原连接不一致";

const WAITING = new Set(["saved-request", "pending", "activating"]);
const POLLED = new Set(["saved-request", "pending", "activating", "local-service-unavailable"]);

const isWindows = () => S.caps?.platform === "windows";
const visible = () => document.visibilityState === "visible";
const automatic = (view) => view?.auto_connect === true && view?.prepared === true;

// The setup's own state beside S.enrollmentView and S.setupStep: its error
// line and whether automatic checks are paused.
const setup = { error: "", paused: false, pickCancelled: false };
// Locks seen so far; a lock takes over the busy mark of a running completion.
let locks = 0;

// ---- Invitation checker: one approval check at a time ---------------------------

const checker = { generation: 0, inFlight: null };

// One approval check of a profile. Resolves to the view, or to nothing when
// another check is in flight or the checker was cancelled meanwhile.
async function checkInvitation(id) {
  if (checker.inFlight !== null) return null;
  const generation = checker.generation;
  const mine = { id };
  checker.inFlight = mine;
  try {
    const view = await call("RefreshInvitedConnection", id);
    if (generation !== checker.generation) return null;
    if (!view || typeof view !== "object" || view.id !== id) throw new Error(CHECK_MISMATCH);
    return view;
  } catch (err) {
    if (generation !== checker.generation) return null;
    throw err;
  } finally {
    if (checker.inFlight === mine) checker.inFlight = null;
  }
}

function cancelChecker() {
  checker.generation += 1;
  const running = checker.inFlight;
  if (running) call("CancelInvitationCheck", running.id).catch(() => {});
}

// ---- Auto-connect scheduler -----------------------------------------------------

const scheduler = { running: false, generation: 0, last: null, entries: new Map() };

// One tick: picks the next enrollment and checks it, completing it when the
// administrator approved and its manager waits prepared. Resolves to
// { id, view } or { id, error }, or to nothing when nothing was tried or the
// outcome no longer speaks for the page.
async function autoConnectTick() {
  if (scheduler.running || !unlocked() || !visible()) return null;
  const now = Date.now();
  const pick = pickAutoConnect(autoConnectCandidates(S.connections, S.enrollmentView), scheduler.last, scheduler.entries, now);
  if (!pick) return null;
  scheduler.running = true;
  const generation = scheduler.generation;
  const page = S.generation;
  const id = pick.id;
  scheduler.last = id;
  const valid = () => page === S.generation && unlocked() && visible();
  const live = () => generation === scheduler.generation && valid();
  try {
    const pending = checkInvitation(id);
    updateCheckControls();
    let view = await pending;
    if (!view || !live()) return null;
    if (view.stage !== "installed" && view.client_fingerprint !== pick.client_fingerprint) throw new Error(IDENTITY_MISMATCH);
    if (view.auto_connect === true && view.prepared === true && view.stage === "verified-needs-install") {
      view = await complete(id);
      if (!live()) return null;
      if (!view || typeof view !== "object" || view.id !== id) throw new Error(INSTALL_MISMATCH);
    }
    const finished = view.stage === "local-service-unavailable" || view.stage === "installed";
    scheduler.entries.set(id, { next: now + AUTO_CONNECT_PERIOD_MS, failures: 0, paused: finished });
    return { id, view };
  } catch (err) {
    // A cancelled tick changes nothing.
    if (generation !== scheduler.generation) return null;
    const failures = (scheduler.entries.get(id)?.failures ?? 0) + 1;
    const error = errorText(err);
    scheduler.entries.set(id, { next: now + autoConnectBackoffMs(failures), failures, paused: pausesAutoConnect(error) });
    return valid() ? { id, error } : null;
  } finally {
    scheduler.running = false;
  }
}

// The automatic completion holds the page busy while it runs. A lock meanwhile
// has already cleared busy and may have handed it to a later action, so only
// a completion that saw no lock clears it.
async function complete(id) {
  const locksBefore = locks;
  S.busy = true;
  if (S.page === "setup") renderKeepingInputs();
  try {
    return await call("CompletePreparedInvitation", id);
  } finally {
    if (locksBefore === locks) {
      S.busy = false;
      if (S.page === "setup") renderKeepingInputs();
    }
  }
}

async function autoConnect() {
  const outcome = await autoConnectTick();
  if (!outcome) return;
  const onSetup = S.page === "setup" && S.enrollmentView?.id === outcome.id;
  if (outcome.error !== undefined) {
    if (onSetup && S.enrollmentView.auto_connect === true) {
      setup.error = outcome.error;
      if (scheduler.entries.get(outcome.id)?.paused) setup.paused = true;
      renderKeepingInputs();
    } else {
      updateCheckControls();
    }
    return;
  }
  const view = outcome.view;
  const listed = S.connections.find((c) => c?.profile?.id === view.id);
  if (listed) listed.enrollment = view;
  if (onSetup) {
    if (view.stage === "installed") {
      showConnection(view.id);
    } else {
      S.enrollmentView = view;
      setup.error = "";
      if (view.stage === "local-service-unavailable") setup.paused = true;
    }
  }
  renderKeepingInputs();
  if (view.stage === "installed") await refresh();
}

// ---- Invitation check -----------------------------------------------------------

// A check of the setup's enrollment: by hand ("检查批准状态", "重试检查") or
// automatic (the 5 s timer and entry into the setup flow).
async function invitationCheck(manual) {
  const view = S.enrollmentView;
  if (!unlocked() || S.page !== "setup" || S.busy || !view || checker.inFlight !== null) return;
  const id = view.id;
  const generation = S.generation;
  if (manual) {
    setup.paused = false;
    setup.error = "";
    scheduler.entries.delete(id);
  }
  if (view.auto_connect === true) {
    if (manual) renderKeepingInputs();
    if (visible() && !S.dialog) await autoConnect();
    return;
  }
  const pending = checkInvitation(id);
  if (manual) renderKeepingInputs();
  else updateCheckControls();
  const current = () => generation === S.generation && unlocked() && S.page === "setup" && S.enrollmentView?.id === id;
  let result;
  try {
    result = await pending;
  } catch (err) {
    if (current()) {
      setup.paused = true;
      setup.error = errorText(err);
      renderKeepingInputs();
    } else {
      updateCheckControls();
    }
    return;
  }
  if (!result || !current()) {
    updateCheckControls();
    return;
  }
  if (result.stage === "installed") {
    showConnection(id);
    renderKeepingInputs();
    await refresh();
    return;
  }
  const changed = result.stage !== S.enrollmentView.stage;
  S.enrollmentView = result;
  setup.error = "";
  if (result.stage === "local-service-unavailable") setup.paused = true;
  if (changed) renderKeepingInputs();
  else updateCheckControls();
}

// Leaves the setup flow for an installed connection's page.
function showConnection(id) {
  S.selected = id;
  S.page = "connection";
  S.connectionTab = "resources";
  S.enrollmentView = null;
  S.setupStep = 0;
}

// ---- Page -----------------------------------------------------------------------

function checkLabel() {
  if (checker.inFlight !== null) return "正在检查…";
  return setup.paused ? "重试检查" : "检查批准状态";
}

function pollText(view) {
  if (!POLLED.has(view.stage)) return "";
  if (checker.inFlight !== null) return "正在核对服务器状态…";
  if (view.stage === "local-service-unavailable") return "本机申请服务不可用，已暂停自动检查";
  if (setup.paused) return "自动检查已暂停";
  return "每 5 秒自动检查批准结果";
}

// Rewrites the check button, the resume button's state and the poll line in
// place, without a render.
function updateCheckControls() {
  const view = S.enrollmentView;
  const el = root();
  if (!el || S.page !== "setup" || !view) return;
  const running = checker.inFlight !== null;
  const check = el.querySelector("#setup-check");
  if (check) {
    check.textContent = checkLabel();
    check.disabled = S.busy || running;
  }
  const resume = el.querySelector("#setup-resume");
  if (resume) resume.disabled = S.busy || running;
  const poll = el.querySelector("#setup-poll");
  if (poll) poll.textContent = pollText(view);
}

function errorLine() {
  const text = setup.error || S.error;
  if (text) return `<p class="form-error" role="alert">${esc(cut(text, 130))}</p>`;
  return setup.pickCancelled ? `<p class="muted small" id="setup-note" role="status">${PICK_CANCELLED}</p>` : "";
}

function steps(view) {
  const current = !view ? 0 : view.stage === "verified-needs-install" ? 2 : 1;
  const items = ["输入邀请", "管理员批准", "连接网络"].map((label, i) => {
    const state = i < current ? ' class="done"' : i === current ? ' class="current" aria-current="step"' : "";
    return `<li${state}><span class="step-mark mono">${i + 1}</span>${label}</li>`;
  });
  return `<ol class="steps" aria-label="接入步骤">${items.join("")}</ol>`;
}

function joinCard() {
  const note = isWindows()
    ? S.busy
      ? "请留意 Windows 系统授权窗口。确认后正在准备独立服务身份并提交申请，请勿重复点击。"
      : "首次申请需要系统授权，准备独立身份、系统服务和虚拟网卡。检查通过后提交申请，批准后自动连接；退出后下次打开会继续。"
    : "私钥在这台电脑生成；邀请仅能绑定一台客户端。";
  return `<section class="card setup-card">
  <div class="setup-head"><span class="step-number mono">01</span><h2>使用管理员的邀请加入</h2></div>
  <p class="muted">导入邀请文件，或者粘贴完整邀请码。</p>
  <form class="setup-form" data-submit="setup-join" novalidate>
    <div class="field"><label for="setup-name">连接名称 <span class="tag">可选</span></label>
      <input id="setup-name" name="name" maxlength="100" autocomplete="off"></div>
    <div class="field"><label for="setup-code">邀请码</label>
      <textarea id="setup-code" name="code" rows="3" placeholder="solvenor://invite?…" spellcheck="false" autocomplete="off"></textarea></div>
    <p class="muted small">邀请请直接向管理员获取。${note}</p>
    ${errorLine()}
    <div class="toolbar">
      <button type="button" class="btn" data-act="setup-import"${BUSY_ATTR()}>导入邀请文件…</button>
      <button type="submit" class="btn btn-primary"${BUSY_ATTR()}>${S.busy ? "正在核验并申请…" : "申请接入"}</button>
    </div>
  </form>
</section>`;
}

function heading(view) {
  if (view.stage === "verified-needs-install") return "已批准，可以连接";
  if (view.stage === "local-service-unavailable") return "本机申请服务未就绪";
  if (setup.paused) return "暂时无法确认接入状态";
  if (view.stage === "saved-request") return "继续已保存的申请";
  if (view.stage === "activating") return "管理员正在启用连接";
  return "等待管理员批准";
}

function line(view) {
  if (view.stage === "verified-needs-install") {
    return automatic(view) ? "本机组件已准备完成，正在使用原身份自动连接。" : "此申请尚未完成组件准备，需要一次系统授权。";
  }
  if (view.stage === "saved-request") return "申请已保存在本机，正在向原服务器核对；尚不能据此判断已获批准。";
  return "申请和批准结果自动交换，不需要复制回执。";
}

function note(view) {
  if (view.stage === "verified-needs-install") {
    return automatic(view)
      ? "服务器双身份和签名配置已核验，无需再次安装或交换文件。"
      : "客户端已核验服务器双身份与签名配置。点击后完成系统安装并自动建立混合抗量子连接。";
  }
  if (view.stage === "local-service-unavailable") {
    return "自动检查已暂停，因为本机申请服务不可用。恢复时保留原身份和申请，需要系统管理员确认；这不代表服务器离线或邀请失效。";
  }
  if (setup.paused) return "自动检查已暂停，申请和身份仍保留。可检查网络后重试；若邀请已失效，请联系管理员。";
  return "你可以返回连接列表或退出界面，下次打开并解锁后自动继续已准备的申请。重试使用同一身份，不会重新生成私钥。";
}

const fact = (label, value) => `<div class="fact"><dt>${label}</dt><dd class="mono">${esc(value ?? "")}</dd></div>`;

function progressCard(view) {
  const approved = view.stage === "verified-needs-install";
  const running = checker.inFlight !== null;
  const facts = [fact("服务器", view.address)];
  if (approved) facts.push(fact("本机虚拟 IP", view.local_ip), fact("服务端虚拟 IP", view.peer_ip));
  else facts.push(fact("客户端身份", view.client_fingerprint));
  const actions = [];
  if (view.stage === "local-service-unavailable" && isWindows()) {
    actions.push(
      `<button type="button" id="setup-resume" class="btn btn-primary" data-act="setup-resume"${S.busy || running ? " disabled" : ""}>${
        S.busy ? "正在恢复本机申请服务…" : "恢复申请服务"
      }</button>`,
    );
  }
  if (approved && automatic(view)) actions.push('<span class="status-line" role="status">正在自动连接…</span>');
  else if (approved) {
    actions.push(`<button type="button" class="btn btn-primary" data-act="setup-install"${BUSY_ATTR()}>${S.busy ? "正在安装网络组件…" : "安装并连接"}</button>`);
  } else {
    actions.push(`<button type="button" id="setup-check" class="btn" data-act="setup-check"${S.busy || running ? " disabled" : ""}>${checkLabel()}</button>`);
  }
  const poll = pollText(view);
  return `<section class="card setup-card">
  <div class="setup-head"><span class="step-number mono">${approved ? "03" : "02"}</span><h2>${heading(view)}</h2></div>
  <p>${line(view)}</p>
  <dl class="facts">${facts.join("")}</dl>
  <p class="muted small">${note(view)}</p>
  <div class="toolbar">${actions.join("")}</div>
  ${poll ? `<p id="setup-poll" class="status-line" role="status">${poll}</p>` : ""}
  ${view.service_error ? `<p class="form-error" role="alert">${esc(view.service_error)}</p>` : ""}
  ${errorLine()}
</section>`;
}

hooks.pages.setup = () => {
  const view = S.enrollmentView;
  return `<section class="page setup-page">
  <div class="page-head"><h1>${view ? "接入进度" : "新增连接"}</h1>
    <button type="button" class="btn" data-act="setup-back"${BUSY_ATTR()}>返回连接</button></div>
  ${steps(view)}
  ${view ? progressCard(view) : joinCard()}
</section>`;
};

// ---- Controls -------------------------------------------------------------------

// Enters the setup flow: for a new invitation (no connection), or for an
// unfinished enrollment of a listed connection.
hooks.openSetup = (c) => {
  cancelChecker();
  setup.error = "";
  setup.pickCancelled = false;
  setup.paused = false;
  S.error = "";
  S.page = "setup";
  if (!c) {
    S.enrollmentView = null;
    S.setupStep = 0;
    S.dialog = "";
    return;
  }
  S.enrollmentView = c.enrollment ?? null;
  S.selected = c.profile.id;
  S.setupStep = 1;
  // After the caller's render.
  queueMicrotask(() => invitationCheck(false));
};

function join(method, args) {
  const generation = S.generation;
  setup.error = "";
  setup.paused = false;
  setup.pickCancelled = false;
  runAction(async () => {
    let view;
    try {
      view = await call(method, ...args);
    } catch (err) {
      // Closing the file picker without a file is no failure.
      if (method !== "ImportInvitation" || !pickCancelled(err)) throw err;
      if (generation === S.generation) setup.pickCancelled = true;
      return;
    }
    if (generation !== S.generation) return;
    S.enrollmentView = view && typeof view === "object" ? view : null;
    S.setupStep = 1;
    await refresh();
  });
}

acts["setup-join"] = (form) => {
  if (S.busy) return;
  const code = form.elements.code.value.trim();
  if (!code) {
    setup.error = EMPTY_CODE;
    renderKeepingInputs();
    return;
  }
  join("JoinInvitedConnection", ["", form.elements.name.value, code]);
};

acts["setup-import"] = (el) => {
  if (S.busy) return;
  join("ImportInvitation", ["", el.form?.elements.name.value ?? ""]);
};

acts["setup-check"] = () => invitationCheck(true);

acts["setup-install"] = () => {
  const view = S.enrollmentView;
  if (!view || S.busy) return;
  const generation = S.generation;
  runAction(async () => {
    const result = await call("InstallInvitedConnection", view.id);
    if (generation !== S.generation) return;
    showConnection(typeof result?.id === "string" && result.id ? result.id : view.id);
    await refresh();
  });
};

acts["setup-resume"] = () => {
  const view = S.enrollmentView;
  if (!view || S.busy || checker.inFlight !== null) return;
  const generation = S.generation;
  runAction(async () => {
    const result = await call("ResumeInvitedConnection", view.id);
    if (generation !== S.generation) return;
    setup.error = "";
    setup.paused = result?.stage === "local-service-unavailable";
    if (result?.stage === "installed") {
      showConnection(view.id);
      await refresh();
    } else if (result && typeof result === "object") {
      S.enrollmentView = result;
    }
  });
};

acts["setup-back"] = () => {
  if (S.busy) return;
  cancelChecker();
  S.page = "connection";
  S.error = "";
  setup.error = "";
  renderKeepingInputs();
};

hooks.cancelInvitationChecker = cancelChecker;
hooks.cancelAutoConnect = () => {
  scheduler.generation += 1;
};
hooks.invitationCheckInFlight = () => checker.inFlight !== null;
hooks.invitationCheckWanted = () => !setup.paused && WAITING.has(S.enrollmentView?.stage);
hooks.invitationTick = () => invitationCheck(false);
hooks.autoConnectTick = () => autoConnect();

hooks.clearViewsOnLock = ((previous) => () => {
  previous();
  locks += 1;
  setup.error = "";
  setup.paused = false;
})(hooks.clearViewsOnLock);
