// The unlocked workspace: the sidebar with the connection list and the
// navigation, and the main area with the current page.
import { esc, healthyConnected, paginate, protocolDescription, protocolOf, sidebarPageSize, stateLabel } from "../format.js";
import { icons } from "../icons.js";
import { S, hooks } from "../state.js";
import { acts, openDialog, renderKeepingInputs, views } from "../shell.js";
import { BUSY_ATTR, pager, titleBar } from "./frame.js";

export function filteredConnections() {
  const needle = S.search.trim().toLowerCase();
  if (!needle) return S.connections;
  return S.connections.filter((c) =>
    [c?.profile?.name, c?.profile?.id, c?.profile?.endpoint].some((v) => String(v ?? "").toLowerCase().includes(needle)),
  );
}

function entry(c) {
  const p = c.profile ?? {};
  const protocol = protocolOf(c);
  const description = protocolDescription(protocol);
  const label = stateLabel(c.status?.state);
  const selected = S.page === "connection" && S.selected === p.id;
  const state = c.status?.state;
  const dot = healthyConnected(c) ? "ok" : state === "reconnecting" || state === "degraded" ? "warn" : "";
  return `<li class="conn-item${selected ? " selected" : ""}">
  <button type="button" class="conn-entry" data-act="select-connection" data-id="${esc(p.id)}" title="${esc(description)}" aria-label="${esc(
    `${p.name ?? p.id} · ${description} · ${label}`,
  )}"${selected ? ' aria-current="page"' : ""}>
    <span class="conn-icon ${protocol === "native" ? "native" : "compat"}">${protocol === "native" ? icons.shield : icons.tunnel}</span>
    <span class="conn-name">${esc(p.name || p.id)}</span>
    ${dot ? `<span class="dot ${dot}" aria-hidden="true"></span>` : ""}
  </button>
  <button type="button" class="icon-btn conn-remove" data-act="ask-remove" data-id="${esc(p.id)}" aria-label="${esc(
    `删除连接：${p.name ?? p.id}`,
  )}" title="删除连接"${BUSY_ATTR()}>${icons.trash}</button>
</li>`;
}

function sidebar() {
  const list = filteredConnections();
  const size = sidebarPageSize(window.innerHeight);
  const { page, count, items } = paginate(list, S.listPage, size);
  S.listPage = page;
  let rows;
  if (items.length > 0) rows = `<ul class="conn-list">${items.map(entry).join("")}</ul>`;
  else {
    const empty = S.refreshing ? "读取本机连接…" : S.search.trim() ? "没有匹配的连接" : "尚未安装连接配置";
    rows = `<p class="conn-empty">${empty}</p>`;
  }
  const nav = [
    ["resources", "全部资源", icons.grid],
    ["activity", "运行记录", icons.history],
    ["settings", "设置", icons.settings],
  ]
    .map(
      ([page, label, icon]) =>
        `<button type="button" class="nav-item${S.page === page ? " active" : ""}" data-act="navigate" data-page="${page}"${
          S.page === page ? ' aria-current="page"' : ""
        }>${icon}<span>${label}</span></button>`,
    )
    .join("");
  const user = S.caps?.username || "本机系统认证";
  return `<aside class="sidebar">
  <div class="sidebar-head">
    <h2>我的网络 <span class="count mono">${S.connections.length}</span></h2>
    <button type="button" class="btn btn-add" data-act="add-connection"${BUSY_ATTR()}>＋ 新增连接</button>
    <label class="search">${icons.search}<input id="connection-search" type="search" placeholder="搜索连接" aria-label="搜索连接" value="${esc(
      S.search,
    )}" data-input="search" autocomplete="off"></label>
  </div>
  <div class="sidebar-list">${rows}${pager("list-page", page, count, "连接分页")}</div>
  <nav class="sidebar-nav" aria-label="导航">${nav}</nav>
  <div class="local-user"><span class="dot ok" aria-hidden="true"></span><span class="user-name">${esc(user)}</span><span class="muted">本地</span></div>
</aside>`;
}

const PAGE_TITLES = { resources: "全部资源", activity: "运行记录", settings: "设置", setup: "接入", connection: "", "network-settings": "" };

function mainPage() {
  const build = hooks.pages[S.page];
  if (build) return build();
  return `<section class="page"><h1 class="page-title">${esc(PAGE_TITLES[S.page] ?? "")}</h1></section>`;
}

views.workspace = () => `${titleBar()}<div class="layout">${sidebar()}<main class="main">${mainPage()}</main></div>`;

acts["list-page"] = (el) => {
  S.listPage = Number(el.dataset.page) || 0;
  renderKeepingInputs();
};

acts.search = (el) => {
  S.search = el.value;
  S.listPage = 0;
  renderKeepingInputs();
};

acts["select-connection"] = (el) => {
  if (S.busy) return;
  hooks.cancelInvitationChecker();
  const c = S.connections.find((x) => x?.profile?.id === el.dataset.id);
  if (!c) return;
  S.selected = c.profile.id;
  if (c.enrollment && !c.installed) {
    hooks.openSetup(c);
  } else {
    S.page = "connection";
    S.connectionTab = "resources";
    hooks.loadResources(c);
  }
  renderKeepingInputs();
};

acts.navigate = (el) => {
  if (S.busy) return;
  hooks.cancelInvitationChecker();
  S.page = el.dataset.page;
  if (S.page === "resources") {
    S.resourcesSection = "resources";
    hooks.loadResources(null);
  }
  renderKeepingInputs();
};

// Opens the remove dialog for a connection.
export function askRemove(id) {
  if (S.busy) return;
  hooks.cancelInvitationChecker();
  const c = S.connections.find((x) => x?.profile?.id === id);
  if (!c) return;
  S.removal = { id, name: c.profile.name || id, installed: c.installed === true };
  S.error = "";
  openDialog("remove");
}

acts["ask-remove"] = (el) => askRemove(el.dataset.id);

acts["add-connection"] = () => {
  if (S.busy) return;
  hooks.cancelInvitationChecker();
  openDialog("add-connection");
};
