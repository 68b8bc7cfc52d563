// A scripted stand-in for the desktop's bound object, installed into the
// page before the page's own script runs. It offers exactly the methods of
// the desktop's method list, logs every call, answers from a scenario, and
// can hold a method's answers back until the test releases them.
//
// Used as: installFakeApp(methodNames, scenario). Scenario fields:
//   noBinding   no bound object at all
//   caps        the Capabilities record
//   account     { user, password } of a stored account
//   connections the Connections list
//   activity    the ActivityHistory record
//   results     method -> fixed result
//   errors      method -> error text
//   perId       method -> first argument -> result, or { error: text }
//   held        methods held from the start (see hold)
function installFakeApp(names, scenario) {
  "use strict";
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const state = copy(scenario);
  state.results ??= {};
  state.errors ??= {};
  state.connections ??= [];
  state.perId ??= {};
  const calls = [];
  const holds = new Map(); // method -> waiting calls, while held
  for (const method of state.held ?? []) holds.set(method, []);

  const listeners = new Map();
  const runtime = Object.freeze({
    EventsOn(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },
    EventsOff(name) {
      listeners.delete(name);
    },
  });

  // The desktop's own rules where the page depends on them: the name is
  // trimmed when the account is created and compared exactly at login.
  const behaviour = {
    Capabilities: () => state.caps,
    Connections: () => state.connections,
    ActivityHistory: () => state.activity ?? { events: [], limit: 2000 },
    SetPassword: (user, password) => {
      if (state.account && !state.caps.unlocked) throw new Error("请先解锁窗口再修改登录方式");
      state.account = { user: String(user).trim(), password };
      state.caps.password_configured = true;
      state.caps.username = state.account.user;
      return null;
    },
    UnlockPassword: (user, password) => {
      if (!state.account || user !== state.account.user || password !== state.account.password) throw new Error("用户名或密码错误");
      state.caps.unlocked = true;
      return null;
    },
    Lock: () => {
      state.caps.unlocked = false;
      return null;
    },
    ChangeConnection: (id, action) => {
      const entry = state.connections.find((c) => c.profile.id === id);
      const status = { ...(entry?.status ?? {}), state: action === "up" ? "connecting" : "stopping" };
      return status;
    },
  };

  function answer(method, args) {
    const byId = state.perId[method];
    if (byId && Object.hasOwn(byId, String(args[0]))) {
      const r = byId[String(args[0])];
      if (r && typeof r === "object" && typeof r.error === "string") throw new Error(r.error);
      return r;
    }
    if (Object.hasOwn(state.errors, method)) throw new Error(state.errors[method]);
    if (Object.hasOwn(state.results, method)) return state.results[method];
    return behaviour[method] ? behaviour[method](...args) : null;
  }

  const app = {};
  for (const name of names) {
    app[name] = (...args) => {
      calls.push({ method: name, args: copy(args), at: Date.now() });
      if (holds.has(name)) {
        return new Promise((resolve, reject) => holds.get(name).push({ resolve, reject, args }));
      }
      try {
        return Promise.resolve(copy(answer(name, args)));
      } catch (err) {
        return Promise.reject(err);
      }
    };
  }
  Object.freeze(app);

  if (!state.noBinding) {
    Object.defineProperty(window, "App", { value: app, enumerable: true });
    Object.defineProperty(window, "runtime", { value: runtime, enumerable: true });
  }

  Object.defineProperty(window, "__fake", {
    value: {
      state,
      calls,
      names: () => Object.keys(app),
      count: (method) => calls.filter((c) => c.method === method).length,
      // Holds every later call of `method` until released.
      hold(method) {
        if (!holds.has(method)) holds.set(method, []);
      },
      waiting: (method) => holds.get(method)?.length ?? 0,
      // Answers the held calls (with a result, or an error text) and stops holding.
      release(method, { result, error } = {}) {
        const waiting = holds.get(method) ?? [];
        holds.delete(method);
        for (const w of waiting) {
          if (error !== undefined) w.reject(new Error(error));
          else if (result !== undefined) w.resolve(copy(result));
          else {
            try {
              w.resolve(copy(answer(method, w.args)));
            } catch (err) {
              w.reject(err);
            }
          }
        }
      },
      emit(name) {
        for (const fn of [...(listeners.get(name) ?? [])]) fn();
      },
    },
  });
}
