// The frame of every view: initial view, error bar, title bar, login and
// first run, the dialog frame and the full-text dialog.
import { call, errorText } from "../bridge.js";
import { cut, esc, textPages } from "../format.js";
import { icons } from "../icons.js";
import { S, hooks, unlocked } from "../state.js";
import { acts, appliedTheme, closeDialog, copyButton, refresh, render, renderKeepingInputs, runAction, views } from "../shell.js";

export const BUSY_ATTR = () => (S.busy ? " disabled" : "");

export function errorBar() {
  if (!S.error) return "";
  return `<div class="error-bar" role="alert">
  <span class="error-icon">${icons.info}</span>
  <span class="error-text">${esc(cut(S.error, 100))}</span>
  <button type="button" class="link" data-act="show-error">详情</button>
  <button type="button" class="icon-btn" data-act="clear-error" aria-label="关闭提示" title="关闭提示">${icons.close}</button>
</div>`;
}

// Shows (or, with an empty message, clears) a check's message under a field
// in place, without a render: the control that takes the focus next stays
// where the user is about to click.
export function showFieldMessage(field, id, message) {
  if (!field) return;
  let line = document.getElementById(id);
  if (message) {
    if (!line) {
      line = document.createElement("p");
      line.id = id;
      line.className = "field-error";
      line.setAttribute("role", "alert");
      (field.closest(".field") ?? field).after(line);
    }
    line.textContent = message;
    field.setAttribute("aria-invalid", "true");
    field.setAttribute("aria-describedby", id);
  } else {
    line?.remove();
    field.removeAttribute("aria-invalid");
    field.removeAttribute("aria-describedby");
  }
}

export function pager(act, page, count, label = "") {
  if (count <= 1) return "";
  return `<nav class="pager"${label ? ` aria-label="${esc(label)}"` : ""}>
  <button type="button" class="icon-btn" data-act="${act}" data-page="${page - 1}" aria-label="上一页"${page <= 0 ? " disabled" : ""}>${icons.chevronLeft}</button>
  <span class="pager-text mono">${page + 1} / ${count}</span>
  <button type="button" class="icon-btn" data-act="${act}" data-page="${page + 1}" aria-label="下一页"${page >= count - 1 ? " disabled" : ""}>${icons.chevronRight}</button>
</nav>`;
}

views.initial = () => `<div class="initial">
  <img class="initial-mark" src="mark.svg" alt="" width="56" height="56">
  <p class="initial-text">正在连接本机管理服务…</p>
  ${errorBar()}
</div>`;

function titleBar() {
  const open = unlocked();
  let chip = "";
  if (open && S.error) {
    chip = `<button type="button" class="error-chip" data-act="show-error" title="${esc(cut(S.error, 100))}">${icons.info}<span>操作失败</span><span class="dot-sep">·</span><span>详情</span></button>`;
  }
  let badge = "";
  const update = S.clientUpdate;
  if (open && (update?.state === "available" || update?.state === "ready")) {
    const text = update.state === "available" ? "发现新版本" : "更新已就绪";
    badge = `<button type="button" class="update-badge" data-act="open-updates" title="${esc(update.version ?? "")}">${text}</button>`;
  }
  const dark = appliedTheme() === "dark";
  return `<header class="titlebar" data-drag-region>
  <div class="brand"><img src="mark.svg" alt="" width="20" height="20"><span class="brand-name">Corvane <span class="muted">Access</span></span></div>
  <span class="version mono">${esc(S.caps?.client_version ?? "")}</span>
  <div class="titlebar-space"></div>
  ${chip}${badge}
  <button type="button" class="icon-btn no-drag" data-act="toggle-theme" aria-label="切换浅色或深色外观" title="切换浅色或深色外观">${dark ? icons.sun : icons.theme}</button>
  ${open ? `<button type="button" class="btn btn-quiet no-drag" data-act="lock"${BUSY_ATTR()}>${icons.lock}<span>锁定</span></button>` : ""}
  <button type="button" class="icon-btn no-drag" data-act="quit" aria-label="退出界面，后台连接继续" title="退出界面（连接继续）">${icons.power}</button>
</header>`;
}
export { titleBar };

acts["toggle-theme"] = () => {
  const next = appliedTheme() === "dark" ? "light" : "dark";
  if (!unlocked()) {
    S.caps.theme = next;
    renderKeepingInputs();
    return;
  }
  runAction(async () => {
    await call("SetTheme", next);
    S.caps.theme = next;
  });
};

acts.quit = async () => {
  try {
    await call("QuitInterface");
  } catch (err) {
    S.error = errorText(err);
    renderKeepingInputs();
  }
};

acts["open-updates"] = () => {
  S.page = "settings";
  S.settingsTab = "updates";
  renderKeepingInputs();
  call("GetClientUpdate").then(
    (update) => {
      if (update && typeof update === "object") S.clientUpdate = update;
      renderKeepingInputs();
    },
    () => {},
  );
};

// Login and first run.
function loginView() {
  const caps = S.caps;
  const firstRun = caps.native_authentication !== true && caps.password_configured !== true;
  const tabs = caps.native_authentication === true && caps.password_configured === true;
  const password = firstRun || caps.native_authentication !== true || S.loginMethod === "password";
  const heading = firstRun ? "设置本机登录" : "登录到 Corvane";
  const line = firstRun ? "为这台电脑设置管理窗口密码。" : "解锁连接控制台，连接继续独立运行。";
  let body;
  if (password) {
    body = `<form class="login-form" data-submit="login" novalidate>
  <div class="field"><label for="login-user">用户名</label>
    <input id="login-user" name="username" type="text" autocomplete="username" required maxlength="64" value="${esc(caps.username ?? "")}"></div>
  <div class="field"><label for="login-password">密码</label>
    <input id="login-password" name="password" type="password" autocomplete="${firstRun ? "new-password" : "current-password"}" required maxlength="1024" minlength="${firstRun ? 12 : 1}"${firstRun ? ' aria-describedby="login-hint"' : ""}>
    ${firstRun ? '<small id="login-hint" class="hint">至少 12 个字符</small>' : ""}</div>
  ${
    firstRun
      ? `<div class="field"><label for="login-confirm">确认密码</label>
    <input id="login-confirm" name="confirm" type="password" autocomplete="new-password" required maxlength="1024" minlength="12"></div>`
      : ""
  }
  <button type="submit" class="btn btn-primary btn-block"${BUSY_ATTR()}>${S.busy ? "正在处理…" : firstRun ? "创建本机账户" : "登录"}</button>
</form>`;
  } else {
    body = `<div class="login-form"><button type="button" class="btn btn-primary btn-block" data-act="unlock-native"${BUSY_ATTR()}>${
      S.busy ? "等待系统认证…" : "使用 Touch ID / 系统认证"
    }</button></div>`;
  }
  const tabList = tabs
    ? `<div class="tabs" role="tablist" aria-label="登录方式">
  ${[
    ["native", "系统认证"],
    ["password", "本机密码"],
  ]
    .map(
      ([m, label]) =>
        `<button type="button" role="tab" id="login-tab-${m}" class="tab" aria-selected="${S.loginMethod === m}" tabindex="${
          S.loginMethod === m ? 0 : -1
        }" data-act="login-method" data-method="${m}">${label}</button>`,
    )
    .join("")}
</div>`
    : "";
  return `<main class="login">
  <section class="login-card">
    <img class="login-mark" src="mark.svg" alt="" width="44" height="44">
    <h1>${heading}</h1>
    <p class="muted">${line}</p>
    ${errorBar()}
    ${tabList}
    ${body}
    <ul class="login-notes">
      <li>只解锁本机窗口；原生、WireGuard 与 OpenVPN 使用各自的认证协议。</li>
      <li>锁定窗口不影响连接和 CLI。</li>
    </ul>
  </section>
  <footer class="login-footer">原生：混合抗量子与双身份 · WireGuard／OpenVPN：经典认证</footer>
</main>`;
}

views.locked = () => titleBar() + loginView();

acts["login-method"] = (el) => {
  if (S.busy) return;
  S.loginMethod = el.dataset.method === "password" ? "password" : "native";
  S.error = "";
  renderKeepingInputs();
};

acts.login = (form) => {
  if (S.busy) return;
  if (!form.checkValidity()) {
    form.reportValidity();
    return;
  }
  const caps = S.caps;
  const firstRun = caps.native_authentication !== true && caps.password_configured !== true;
  // The account is stored under the trimmed name, so both calls send it.
  const user = form.elements.username.value.trim();
  const password = form.elements.password.value;
  if (firstRun && form.elements.confirm.value !== password) {
    S.error = "两次密码不一致";
    renderKeepingInputs();
    return;
  }
  runAction(async () => {
    if (firstRun) {
      await call("SetPassword", user, password);
      caps.password_configured = true;
      caps.username = user;
    }
    await call("UnlockPassword", user, password);
    caps.unlocked = true;
    S.error = "";
    await refresh();
  });
};

acts["unlock-native"] = () =>
  runAction(async () => {
    await call("UnlockNative");
    S.caps.unlocked = true;
    S.error = "";
    await refresh();
  });

// Dialogs.
export function dialogFrame(title, body, { wide = false, labelledBy = "dialog-title" } = {}) {
  return `<div class="backdrop">
  <section class="dialog${wide ? " wide" : ""}" role="dialog" aria-modal="true" aria-labelledby="${labelledBy}">
    <header class="dialog-head"><h2 id="${labelledBy}">${esc(title)}</h2>
      <button type="button" class="icon-btn" data-act="close-dialog" aria-label="关闭对话框" title="关闭对话框"${BUSY_ATTR()}>${icons.close}</button></header>
    ${body}
  </section>
</div>`;
}

const FALLBACK_TITLES = { "add-connection": "新增连接" };

views.dialog = () => {
  const build = hooks.dialogs[S.dialog];
  if (build) return build();
  return dialogFrame(FALLBACK_TITLES[S.dialog] ?? "", "");
};

hooks.dialogs.error = () => {
  const pages = textPages(S.errorDialog.text);
  const page = Math.min(Math.max(0, S.errorDialog.page), pages.length - 1);
  S.errorDialog.page = page;
  return dialogFrame(
    "完整信息",
    `<pre class="full-text mono" tabindex="0">${esc(pages[page])}</pre>
  <footer class="dialog-actions">
    ${pager("full-text-page", page, pages.length, "完整信息分页")}
    <div class="spacer"></div>
    ${copyButton("full-text", S.errorDialog.text, "复制完整信息")}
  </footer>`,
  );
};

export { closeDialog, render };
