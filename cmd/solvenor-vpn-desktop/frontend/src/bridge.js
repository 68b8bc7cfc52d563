// The page's only way to the desktop: the bound object on `window` and the
// runtime's events.

export const MISSING_INTERFACE = "本机应用接口不可用。请打开 Corvane Access应用。";
export const WINDOW_STATE_EVENT = "solvenor:window-state";

// Calls a bound operation; a promise of its result. A missing bound object
// (or operation) fails like any other call, with a fixed text.
export function call(method, ...args) {
  const app = globalThis.App;
  const fn = app && typeof app === "object" ? app[method] : undefined;
  if (typeof fn !== "function") return Promise.reject(new Error(MISSING_INTERFACE));
  try {
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// What the desktop answers when the user closes a file picker without
// choosing a file: a cancel, not a failure.
export const PICK_CANCELLED = "已取消导入";

export const pickCancelled = (err) => errorText(err) === PICK_CANCELLED;

export function errorText(err) {
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

export function onWindowState(handler) {
  const runtime = globalThis.runtime;
  if (runtime && typeof runtime.EventsOn === "function") runtime.EventsOn(WINDOW_STATE_EVENT, handler);
}
