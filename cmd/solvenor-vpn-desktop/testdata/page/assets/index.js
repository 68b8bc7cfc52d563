// Stand-in page until the real front end is built into the program: shows
// the lock state and counts window-state events.
const root = document.getElementById("app");
let events = 0;
async function render() {
  try {
    const caps = await App.Capabilities();
    root.dataset.unlocked = String(caps.unlocked);
    root.dataset.events = String(events);
    root.textContent = caps.unlocked ? "已解锁" : "窗口已锁定";
  } catch (err) {
    root.textContent = err.message;
  }
}
runtime.EventsOn("solvenor:window-state", () => {
  events += 1;
  render();
});
render();
