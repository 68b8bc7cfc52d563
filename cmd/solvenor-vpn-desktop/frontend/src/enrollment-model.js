// Enrollment helpers without the page: which enrollments the auto-connect
// scheduler tries, in which order, and how long it waits after a failure.

// A failure naming identity, signature, revocation, authorization, expiry,
// a stop, security software or a mismatch stops automatic tries for that
// enrollment until the user checks it by hand.
const PAUSING = /身份|签名|撤销|授权已|已到期|已过期|已停止|安全软件|不一致|rejected|denied|expired|signature|identity|revoked/i;

export const pausesAutoConnect = (message) => PAUSING.test(String(message ?? ""));

export const AUTO_CONNECT_PERIOD_MS = 5000;

// The wait before the next try after `failures` failures in a row:
// 10 s, 20 s, 40 s, then 60 s.
export function autoConnectBackoffMs(failures) {
  return Math.min(60000, AUTO_CONNECT_PERIOD_MS * 2 ** Math.min(failures, 4));
}

// The enrollment views the scheduler considers, in order: those of listed
// connections that are not installed and may complete by themselves, with
// the setup's own view first when it may and is not among them.
export function autoConnectCandidates(connections, current) {
  const list = [];
  for (const c of Array.isArray(connections) ? connections : []) {
    const view = c?.enrollment;
    if (c?.installed !== true && view && typeof view === "object" && view.auto_connect === true) list.push(view);
  }
  if (current?.auto_connect === true && !list.some((v) => v.id === current.id)) list.unshift(current);
  return list;
}

// The next enrollment to try: round robin after the last one picked, skipping
// finished, stopped, paused and backing-off entries. `entries` maps a profile
// id to { next, failures, paused }.
export function pickAutoConnect(candidates, last, entries, now) {
  const n = candidates.length;
  const start = (candidates.findIndex((v) => v.id === last) + 1) % Math.max(1, n);
  for (let i = 0; i < n; i += 1) {
    const view = candidates[(start + i) % n];
    if (view.auto_connect !== true) continue;
    if (view.stage === "installed" || view.stage === "local-service-unavailable") continue;
    const entry = entries.get(view.id);
    if (entry?.paused) continue;
    if ((entry?.next ?? 0) > now) continue;
    return view;
  }
  return null;
}
