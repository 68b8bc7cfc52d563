// The all-resources page (resources and routes sections) and the resources
// view it shares with a native connection's resources tab.
import { call, errorText } from "../bridge.js";
import { clockTime, esc, healthyConnected, paginate, resourceGridSize, routeRowsSize } from "../format.js";
import { icons } from "../icons.js";
import { S, hooks, selectedConnection, unlocked } from "../state.js";
import { acts, copyButton, refresh, renderKeepingInputs, runAction } from "../shell.js";
import { dialogFrame, pager } from "./frame.js";

S.resourceSearch = "";
S.resourceFavorites = false;
S.resourcePage = 0;
S.routeConflictsOnly = false;
S.routePage = 0;

const loading = new Set();

const isNative = (c) => {
  const protocol = c?.profile?.protocol ?? "";
  return protocol === "" || protocol === "native";
};
const nativeConnections = () => S.connections.filter(isNative);

// The connections whose resources are shown: the selected one on its tab;
// on the all-resources page the chosen channel, or every native one.
function scope(onTab) {
  if (onTab) {
    const c = selectedConnection();
    return c && isNative(c) ? [c] : [];
  }
  const all = nativeConnections();
  if (!S.resourceChannel) return all;
  return all.filter((c) => c.profile.id === S.resourceChannel);
}

const onConnectionTab = () => S.page === "connection";
const resourceListShowing = () =>
  (S.page === "resources" && S.resourcesSection === "resources") || (S.page === "connection" && S.connectionTab === "resources");

// The loader: each directory first from the cache, then fresh, two
// connections at a time.
async function loadResources(connections) {
  if (!unlocked()) return;
  const generation = S.generation;
  const resourceGeneration = S.resourceGeneration;
  const valid = () => generation === S.generation && resourceGeneration === S.resourceGeneration && unlocked();
  const queue = [];
  for (const c of connections) {
    const id = c?.profile?.id;
    if (!id || !isNative(c) || loading.has(id)) continue;
    loading.add(id);
    queue.push(id);
    S.resourceDirectories[id] ??= { profile: id, resources: [], cached: true, warning: "正在获取资源目录…" };
  }
  const redraw = () => {
    if (valid() && resourceListShowing() && !S.dialog) renderKeepingInputs();
  };
  const directory = (id, d, cached) => (d && typeof d === "object" ? d : { profile: id, resources: [], cached });
  let next = 0;
  const worker = async () => {
    while (next < queue.length) {
      const id = queue[next++];
      try {
        const cached = await call("ListResources", id, false);
        if (!valid()) return;
        S.resourceDirectories[id] = directory(id, cached, true);
        redraw();
        const fresh = await call("ListResources", id, true);
        if (valid()) S.resourceDirectories[id] = directory(id, fresh, false);
      } catch (err) {
        if (valid()) {
          const kept = S.resourceDirectories[id] ?? { profile: id, resources: [], cached: true };
          S.resourceDirectories[id] = { ...kept, warning: errorText(err) };
        }
      } finally {
        loading.delete(id);
        redraw();
      }
    }
  };
  await Promise.all([worker(), worker()]);
  if (!valid()) for (const id of queue) loading.delete(id);
}

hooks.loadResources = (c) => loadResources(c ? [c] : scope(false));

hooks.afterRefresh = () => {
  if (!resourceListShowing()) return;
  const missing = scope(onConnectionTab()).filter((c) => !S.resourceDirectories[c.profile.id]);
  if (missing.length > 0) loadResources(missing);
};

function typeSymbol(type) {
  return { web: icons.web, tcp: icons.tcp, udp: icons.udp, icmp: icons.icmp }[type] ?? icons.network;
}

function typeLabel(type) {
  return type === "web" ? "Web" : String(type ?? "").toUpperCase();
}

function addressText(r) {
  if (r.url) return r.url;
  return r.port ? `${r.address}:${r.port}` : String(r.address ?? "");
}

// Every resource of the connections in scope, joined with its connection.
function listed(connections) {
  const search = S.resourceSearch.trim().toLowerCase();
  const out = [];
  for (const c of connections) {
    const dir = S.resourceDirectories[c.profile.id];
    const name = c.profile.name || c.profile.id;
    for (const r of Array.isArray(dir?.resources) ? dir.resources : []) {
      if (S.resourceFavorites && !r.favorite) continue;
      const hay = [r.name, r.group, r.address, name].map((v) => String(v ?? "").toLowerCase());
      if (search && !hay.some((v) => v.includes(search))) continue;
      out.push({ r, c, name, connected: healthyConnected(c), cached: dir.cached === true });
    }
  }
  return out;
}

function card({ r, c, name, connected, cached }) {
  const opening = S.resourceOpening !== null;
  const thisOne = S.resourceOpening?.profile === c.profile.id && S.resourceOpening?.id === r.id;
  let permission = "";
  if (!r.authorized) permission = "未获授权";
  else if (r.local_route_excluded) permission = "本机路由已排除";
  else if (cached) permission = "缓存目录";
  let open;
  if (thisOne) open = "正在连接…";
  else if (r.type === "web") open = `${connected ? "打开网页" : "连接并打开"} ↗`;
  else open = "连接信息";
  const starLabel = `${r.favorite ? "取消收藏" : "收藏"}：${r.name}（${name}）`;
  const data = `data-profile="${esc(c.profile.id)}" data-id="${esc(r.id)}"`;
  return `<article class="resource-card${r.authorized ? "" : " unauthorized"}">
  <div class="resource-head"><span class="resource-symbol" aria-hidden="true">${typeSymbol(r.type)}</span>
    <div class="resource-title"><h3 title="${esc(r.name)}">${esc(r.name)}</h3><p class="muted small">${r.group ? `${esc(r.group)} · ` : ""}${esc(
      typeLabel(r.type),
    )}</p></div>
    <button type="button" class="icon-btn star" data-act="resource-favorite" ${data} aria-pressed="${r.favorite === true}" aria-label="${esc(
      starLabel,
    )}"${opening ? " disabled" : ""}>${r.favorite ? "★" : "☆"}</button></div>
  <p class="resource-source small"><span class="dot ${connected ? "ok" : "bad"}" aria-hidden="true"></span><span>${connected ? "已连接" : "未连接"} · ${esc(
    name,
  )}</span></p>
  <p class="resource-address mono" title="${esc(addressText(r))}">${esc(addressText(r))}</p>
  <div class="resource-actions">${permission ? `<span class="resource-permission">${permission}</span>` : ""}
    <button type="button" class="btn btn-small" data-act="resource-open" ${data}${
      opening || !r.authorized || r.local_route_excluded ? " disabled" : ""
    }>${open}</button></div>
</article>`;
}

function resourcesView(onTab) {
  const connections = scope(onTab);
  const opening = S.resourceOpening !== null;
  const all = listed(connections);
  const favorites = connections.reduce(
    (n, c) => n + (S.resourceDirectories[c.profile.id]?.resources ?? []).filter((r) => r.favorite).length,
    0,
  );
  const total = connections.reduce((n, c) => n + (S.resourceDirectories[c.profile.id]?.resources ?? []).length, 0);
  const size = resourceGridSize(window.innerHeight, onTab);
  const { page, count, items } = paginate(all, S.resourcePage, size);
  S.resourcePage = page;
  const head = onTab
    ? `<h2 class="section-title">资源</h2>`
    : `<div><h1 class="page-title">全部资源</h1><p class="muted">来自各个通道的网页与服务入口。</p></div>`;
  const channel = onTab
    ? ""
    : `<label class="field inline"><span>通道</span><select id="resource-channel" data-input="resource-channel"${opening ? " disabled" : ""}>
    <option value="">全部通道</option>${nativeConnections()
      .map((c) => `<option value="${esc(c.profile.id)}"${S.resourceChannel === c.profile.id ? " selected" : ""}>${esc(c.profile.name || c.profile.id)}</option>`)
      .join("")}</select></label><span class="muted small">状态点表示通道连接状态</span>`;
  const warnings = connections
    .map((c) => {
      const w = S.resourceDirectories[c.profile.id]?.warning;
      return w ? `<p class="status-line warning">${esc(c.profile.name || c.profile.id)}：${esc(w)}</p>` : "";
    })
    .join("");
  let list;
  if (items.length > 0) list = `<div class="resource-grid" data-size="${size}">${items.map(card).join("")}</div>`;
  else {
    let title;
    if (S.resourceSearch.trim()) title = "没有匹配的资源";
    else if (S.resourceFavorites) title = "还没有收藏";
    else if (connections.length > 0) title = "尚未收到资源目录";
    else title = "先添加一条安全连接";
    const text = S.resourceFavorites ? "点击资源右上角的星标，常用入口会保存在这台设备。" : "资源目录由各通道的服务端提供，获得授权后显示在这里。";
    const add = title === "先添加一条安全连接" ? `<button type="button" class="btn btn-primary" data-act="add-connection">添加连接</button>` : "";
    list = `<div class="empty"><h3>${title}</h3><p class="muted">${text}</p>${add}</div>`;
  }
  const anyCached = connections.some((c) => S.resourceDirectories[c.profile.id]?.cached === true);
  return `<div class="resources">
  <div class="section-head">${head}<button type="button" class="btn" data-act="resources-refresh"${opening ? " disabled" : ""}>刷新目录</button></div>
  ${channel ? `<div class="toolbar">${channel}</div>` : ""}
  <div class="toolbar">
    <div class="tabs" role="tablist" aria-label="资源范围">
      <button type="button" role="tab" class="tab" aria-selected="${!S.resourceFavorites}" data-act="resource-filter" data-favorites="0">全部 ${total}</button>
      <button type="button" role="tab" class="tab" aria-selected="${S.resourceFavorites}" data-act="resource-filter" data-favorites="1">收藏 ${favorites}</button>
    </div>
    <label class="search">${icons.search}<input id="resource-search" type="search" placeholder="搜索名称、分组或地址" aria-label="搜索名称、分组或地址" value="${esc(
      S.resourceSearch,
    )}" data-input="resource-search" autocomplete="off"></label>
  </div>
  ${warnings}
  ${list}
  <footer class="list-footer"><span class="muted small">${all.length} 项资源${anyCached ? " · 上次保存" : ""}</span>${pager(
    "resource-page",
    page,
    count,
    "资源分页",
  )}<span class="muted small list-note">收藏只保存在本机</span></footer>
</div>`;
}

hooks.connectionResources = () => resourcesView(true);

acts["resources-refresh"] = () => {
  if (S.resourceOpening) return;
  hooks.loadResources(onConnectionTab() ? selectedConnection() : null);
};
acts["resource-channel"] = (el) => {
  S.resourceChannel = el.value || null;
  S.resourcePage = 0;
  S.resourceSearch = "";
  renderKeepingInputs();
  hooks.loadResources(null);
};
acts["resource-filter"] = (el) => {
  S.resourceFavorites = el.dataset.favorites === "1";
  S.resourcePage = 0;
  renderKeepingInputs();
};
acts["resource-search"] = (el) => {
  S.resourceSearch = el.value;
  S.resourcePage = 0;
  renderKeepingInputs();
};
acts["resource-page"] = (el) => {
  S.resourcePage = Number(el.dataset.page) || 0;
  renderKeepingInputs();
};

acts["resource-favorite"] = (el) => {
  if (S.resourceOpening) return;
  const { profile, id } = el.dataset;
  const current = (S.resourceDirectories[profile]?.resources ?? []).find((r) => r.id === id);
  const generation = S.generation;
  runAction(async () => {
    const dir = await call("SetResourceFavorite", profile, id, !(current?.favorite === true));
    if (generation === S.generation && unlocked() && dir && typeof dir === "object") S.resourceDirectories[profile] = dir;
  });
};

acts["resource-open"] = async (el) => {
  const { profile, id } = el.dataset;
  if (S.resourceOpening || S.busy || !S.connections.some((c) => c?.profile?.id === profile)) return;
  S.resourceOpening = { profile, id };
  S.error = "";
  renderKeepingInputs();
  const generation = S.generation;
  try {
    const entry = await call("OpenResource", profile, id);
    if (generation !== S.generation || !unlocked()) return;
    if (entry?.type !== "web") {
      S.resourceInfo = { profile, entry };
      S.dialog = "resource-info";
    }
    await refresh();
  } catch (err) {
    if (generation === S.generation && unlocked()) S.error = errorText(err);
  } finally {
    if (generation === S.generation) {
      S.resourceOpening = null;
      renderKeepingInputs();
    }
  }
};

hooks.dialogs["resource-info"] = () => {
  const info = S.resourceInfo ?? {};
  const r = info.entry ?? {};
  const c = S.connections.find((x) => x?.profile?.id === info.profile);
  const address = r.port ? `${r.address}:${r.port}` : String(r.address ?? "");
  const row = (label, value) => `<div class="fact"><dt>${label}</dt><dd class="mono">${esc(value)}</dd></div>`;
  return dialogFrame(
    r.name ?? "",
    `<div class="dialog-body">
  <p>此服务需要相应的本机客户端，不能作为网页打开。</p>
  <dl class="facts">
    ${row("接入连接", c?.profile?.name || info.profile || "")}
    ${row("协议", String(r.type ?? "").toUpperCase())}
    ${row("地址", r.address ?? "")}
    ${row("端口", r.port ? String(r.port) : "不适用")}
  </dl>
  <p class="muted small">请在对应的客户端软件中使用此地址；访问仍受此连接的授权规则约束。</p>
  <footer class="dialog-actions">
    ${copyButton("resource-address", address, "复制连接地址")}
    <div class="spacer"></div>
    ${c && !healthyConnected(c) ? `<button type="button" class="btn btn-primary" data-act="resource-connect"${S.busy ? " disabled" : ""}>连接此网络</button>` : ""}
    <button type="button" class="btn" data-act="close-dialog" aria-label="关闭连接信息"${S.busy ? " disabled" : ""}>关闭</button>
  </footer>
</div>`,
  );
};

acts["resource-connect"] = () => {
  const profile = S.resourceInfo?.profile;
  if (!profile || S.busy) return;
  S.dialog = "";
  runAction(async () => {
    await call("ChangeConnection", profile, "up");
    await refresh();
  });
};

// Routes section.
async function loadRoutes(lookup) {
  if (!unlocked() || S.routes.loading) return;
  const generation = S.generation;
  const sequence = ++S.routeSequence;
  const current = () => generation === S.generation && sequence === S.routeSequence && unlocked();
  S.routes.loading = true;
  S.routes.error = "";
  renderKeepingInputs();
  try {
    const snapshot = await call("ListRoutes", lookup);
    if (current()) {
      S.routes.snapshot = snapshot;
      S.routePage = 0;
    }
  } catch (err) {
    if (current()) S.routes.error = errorText(err);
  } finally {
    if (current()) {
      S.routes.loading = false;
      renderKeepingInputs();
    }
  }
}

function routeRow(row) {
  let below;
  if (row.kind === "configured") below = row.state === "disconnected" ? "配置项 · 未连接" : "配置项 · 未见同网段系统路由";
  else below = row.state === "installed" ? "系统路由" : String(row.state ?? "");
  if (row.metric != null && row.metric !== "") below += ` · metric ${row.metric}`;
  if (row.table != null && row.table !== "") below += ` · 表 ${row.table}`;
  let source = `接口 ${row.interface || "未提供"}`;
  if (row.protocol) source += ` · ${row.protocol === "native" ? "Corvane" : row.protocol}`;
  if (row.gateway) source += ` · 网关 ${row.gateway}`;
  let detail = "";
  if (row.detail) {
    const headText = row.conflict
      ? "同网段待核对"
      : row.relation === "more-specific"
        ? "网段包含"
        : row.relation === "covered"
          ? "局部覆盖"
          : "配置重叠（未生效）";
    detail = `<tr class="route-detail${row.conflict ? " conflict" : ""}"><td colspan="2"><p class="small" title="${esc(row.detail)}"><strong>${headText}</strong> · ${esc(
      row.detail,
    )}</p></td></tr>`;
  }
  return `<tr class="route-row${row.conflict ? " conflict" : ""}${detail ? " has-detail" : ""}">
  <td><span class="mono route-destination">${esc(row.destination)}</span><p class="muted small">${esc(below)}</p></td>
  <td>${esc(row.connection_name || "系统或其他软件（来源未确认）")}<p class="muted small">${esc(source)}</p></td>
</tr>${detail}`;
}

function routesView() {
  const { loading: busy, snapshot, error } = S.routes;
  const rows = Array.isArray(snapshot?.rows) ? snapshot.rows : [];
  const conflicts = rows.filter((r) => r.conflict).length;
  const filter = S.routes.filter.trim().toLowerCase();
  const shown = rows.filter(
    (r) =>
      (!S.routeConflictsOnly || r.conflict) &&
      (!filter || [r.destination, r.interface, r.connection_name, r.profile].some((v) => String(v ?? "").toLowerCase().includes(filter))),
  );
  const lookup = snapshot?.lookup;
  // The lookup line, whether it names the egress or says why none is known,
  // and the route error each take the room of a row.
  const size = routeRowsSize(window.innerHeight, Boolean(error || lookup));
  const { page, count, items } = paginate(shown, S.routePage, size);
  S.routePage = page;
  let lookupLine = "";
  if (lookup) {
    const result = lookup.error
      ? esc(lookup.error)
      : `经 ${esc(lookup.interface || "未知接口")} → ${esc(lookup.connection_name || "系统或其他软件（来源未确认）")}${
          lookup.gateway ? ` · 网关 ${esc(lookup.gateway)}` : ""
        }`;
    lookupLine = `<p class="lookup-line${lookup.error ? " failed" : ""}" role="status"><span class="mono lookup-ip">${esc(lookup.ip)}</span><span>${result}</span></p>`;
  }
  let empty = "";
  if (items.length === 0) {
    if (busy) empty = "正在读取系统路由…";
    else if (snapshot) empty = snapshot.partial ? "未获取到匹配路由，请查看下方原因后重试。" : "没有匹配的路由。";
    else empty = "打开此页时获取路由；不会启动或重连隧道。";
  }
  const captured = snapshot?.captured_at ? new Date(snapshot.captured_at) : null;
  const warnings = Array.isArray(snapshot?.warnings) ? snapshot.warnings : [];
  return `<div class="routes">
  <div class="section-head"><div><h2>路由</h2><p class="muted">核对目标 IP、系统出口与隧道来源。</p></div>
    <button type="button" class="btn" data-act="routes-refresh"${busy ? " disabled" : ""}>${busy ? "正在获取…" : "刷新路由"}</button></div>
  <form class="toolbar" data-submit="routes-lookup" novalidate>
    <label class="field inline"><span>查询 IP</span><input id="route-lookup" name="lookup" maxlength="64" placeholder="输入 IPv4 或 IPv6 地址" value="${esc(
      S.routes.lookup,
    )}" data-input="route-lookup" autocomplete="off"></label>
    <button type="submit" class="btn"${busy ? " disabled" : ""}>查询出口</button>
  </form>
  ${error ? `<p class="alert" role="alert">${esc(error)}</p>` : ""}
  ${lookupLine}
  <div class="toolbar">
    <label class="check"><input type="checkbox" data-act="routes-conflicts"${S.routeConflictsOnly ? " checked" : ""}> 仅看待核对 <span class="${
      conflicts > 0 ? "count error" : "count"
    }">${conflicts}</span></label>
    <label class="search">${icons.search}<input id="route-filter" type="search" placeholder="筛选网段、通道或接口" aria-label="筛选网段、通道或接口" value="${esc(
      S.routes.filter,
    )}" data-input="route-filter" autocomplete="off"></label>
  </div>
  <table class="route-table" aria-label="本机路由与隧道来源">
    <thead><tr><th>目标网段 / 状态</th><th>来源隧道 / 接口</th></tr></thead>
    <tbody>${items.length > 0 ? items.map(routeRow).join("") : `<tr><td colspan="2" class="muted">${empty}</td></tr>`}</tbody>
  </table>
  <footer class="list-footer"><span class="muted small">${shown.length} 条${
    captured && !Number.isNaN(captured.getTime()) ? ` · ${clockTime(captured)}` : ""
  }${snapshot?.partial ? " · 部分结果" : ""}</span>
    <nav class="pager" aria-label="路由分页">
      <button type="button" class="icon-btn" data-act="route-page" data-page="${page - 1}" aria-label="上一页"${page <= 0 ? " disabled" : ""}>${icons.chevronLeft}</button>
      <span class="pager-text mono">${page + 1} / ${count}</span>
      <button type="button" class="icon-btn" data-act="route-page" data-page="${page + 1}" aria-label="下一页"${page >= count - 1 ? " disabled" : ""}>${icons.chevronRight}</button>
    </nav></footer>
  <details class="route-notes"><summary>说明${warnings.length > 0 ? ` · ${warnings.length} 项提示` : ""}</summary>
    <p>来源按隧道接口和各连接已保存的路由配置匹配；无法对应到本应用连接的路由显示为系统或其他软件。</p>
    <p>网段重叠不一定是错误：更具体的网段优先生效，同网段的多条路由才需要核对。</p>
    ${warnings.map((w) => `<p>${esc(w)}</p>`).join("")}
  </details>
</div>`;
}

acts["routes-refresh"] = () => loadRoutes(S.routes.lookup);
acts["route-lookup"] = (el) => {
  S.routes.lookup = el.value;
};
acts["routes-lookup"] = (form) => {
  S.routes.lookup = form.elements.lookup.value.trim();
  S.routePage = 0;
  loadRoutes(S.routes.lookup);
};
acts["routes-conflicts"] = (el) => {
  S.routeConflictsOnly = el.checked;
  S.routePage = 0;
  renderKeepingInputs();
};
acts["route-filter"] = (el) => {
  S.routes.filter = el.value;
  S.routePage = 0;
  renderKeepingInputs();
};
acts["route-page"] = (el) => {
  S.routePage = Number(el.dataset.page) || 0;
  renderKeepingInputs();
};

function chooseSection(section, byKeyboard) {
  if (S.busy) return;
  S.resourcesSection = section;
  S.routeSequence += 1;
  S.routes.loading = false;
  renderKeepingInputs();
  if (byKeyboard) requestAnimationFrame(() => document.getElementById(`section-tab-${section}`)?.focus());
  if (section === "routes") loadRoutes(S.routes.lookup);
  else hooks.loadResources(null);
}

acts["resources-section"] = (el, event) => chooseSection(el.dataset.section, event?.detail === 0);

hooks.pages.resources = () => {
  const tab = (section, label, line) =>
    `<button type="button" role="tab" id="section-tab-${section}" class="tab section-tab" data-section-tab="${section}" aria-selected="${
      S.resourcesSection === section
    }" tabindex="${S.resourcesSection === section ? 0 : -1}" data-act="resources-section" data-section="${section}"><strong>${label}</strong><span class="small muted">${line}</span></button>`;
  return `<section class="page resources-page">
  <div class="tabs" role="tablist" aria-label="全部资源视图">${tab("resources", "资源", "网页与服务")}${tab("routes", "路由", "网络出口诊断")}</div>
  ${S.resourcesSection === "routes" ? routesView() : resourcesView(false)}
</section>`;
};

hooks.clearViewsOnLock = ((previous) => () => {
  previous();
  loading.clear();
  S.resourceSearch = "";
  S.resourceFavorites = false;
  S.resourcePage = 0;
  S.routeConflictsOnly = false;
  S.routePage = 0;
})(hooks.clearViewsOnLock);
