// The route-list check of the route editors. The desktop checks the list
// again; this only spares a round trip and says what is wrong where it was
// typed.
const FORMAT = "格式无效：每行填写一个 IPv4 地址或 CIDR，例如 192.0.2.10/32；不支持默认路由或 IPv6。";
const DUPLICATE = "存在重复路由，请删除重复项后保存。";

// Splits `text` at white space, "," and "，" and checks the items: at most
// `limit` of them (at least one unless `allowEmpty`), each an IPv4 address
// with an optional prefix of 1 to 32, no two naming the same network.
// Returns { items, error }; the items are sent as typed.
export function checkRouteList(text, limit, allowEmpty) {
  const items = String(text ?? "")
    .trim()
    .split(/[\s,，]+/u)
    .filter((item) => item !== "");
  const count = `请输入 1–${limit} 条 IPv4 地址或网段。`;
  if (items.length === 0) return { items, error: allowEmpty ? "" : count };
  if (items.length > limit) return { items, error: count };
  const keys = [];
  for (const item of items) {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/([1-9]\d?))?$/.exec(item);
    if (!m) return { items, error: FORMAT };
    const parts = m.slice(1, 5).map(Number);
    const bits = m[5] === undefined ? 32 : Number(m[5]);
    if (parts.some((p) => p > 255) || bits > 32) return { items, error: FORMAT };
    const address = ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0;
    const mask = bits === 32 ? 0xffffffff : ~(0xffffffff >>> bits) >>> 0;
    keys.push(`${(address & mask) >>> 0}/${bits}`);
  }
  if (new Set(keys).size !== keys.length) return { items, error: DUPLICATE };
  return { items, error: "" };
}
