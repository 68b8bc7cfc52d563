/*
 * Talks to the kernel over route netlink to find, change and list interfaces, IPv4 addresses and
 * routes. A method builds a Request, fixed header first and attributes after it, and hands it to
 * Impl::Run, which sends it and reads replies until an acknowledgement, the end of a dump or an
 * error. Data messages pass through OnData to the method's callback, which turns them into Link,
 * Address or Route values. Socket, receive buffer and sequence counter are shared, so a mutex
 * keeps exchanges apart. Open has to come first, as it binds the socket. SetIPv4Forwarding uses no
 * netlink and writes a file under /proc.
 */
#include "internal/netif/netlink.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace tarnvex::netif {
namespace {

using MessageFn = std::function<void(const nlmsghdr*)>;

constexpr std::size_t kRequestSize = 4096;
// Has to hold a whole datagram: libmnl reports ENOSPC for one that does not fit.
constexpr std::size_t kReceiveSize = 65536;

// One request message under construction.
struct Request {
  alignas(nlmsghdr) char buf[kRequestSize];
  nlmsghdr* nlh;

  Request(std::uint16_t type, std::uint16_t flags) {
    std::memset(buf, 0, sizeof(buf));
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  }
  // Appends a zeroed T at the current end of the message, so it must be called before any
  // attribute is added.
  template <class T>
  T* Header() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
  // Returns false for a string with a NUL inside, which would otherwise be cut short silently, and
  // when the attribute does not fit into buf. The copy supplies the terminator that a string_view
  // may lack.
  bool PutString(std::uint16_t type, std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    std::string z(s);
    return mnl_attr_put_strz_check(nlh, sizeof(buf), type, z.c_str());
  }
  void PutU32(std::uint16_t type, std::uint32_t v) { mnl_attr_put_u32(nlh, type, v); }
  void PutAddr(std::uint16_t type, const IPv4Addr& a) { mnl_attr_put(nlh, type, a.bytes.size(), a.bytes.data()); }
};

// What one request collects while its replies are read.
struct Exchange {
  const MessageFn* on_message = nullptr;
  // A positive errno value; 0 means that no failure has been seen.
  int err = 0;
  std::string ext_ack;
};

// The length limit covers payloads that arrive without a terminating NUL.
std::string AttrString(const nlattr* a) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, strnlen(p, mnl_attr_get_payload_len(a)));
}

// A payload shorter than four bytes yields 0.
std::uint32_t AttrU32(const nlattr* a) {
  std::uint32_t v = 0;
  if (mnl_attr_get_payload_len(a) >= sizeof(v)) std::memcpy(&v, mnl_attr_get_payload(a), sizeof(v));
  return v;
}

// Accepts a null pointer, so callers can pass a table entry for an attribute that was not sent.
std::optional<IPv4Addr> AttrAddr(const nlattr* a) {
  if (a == nullptr || mnl_attr_get_payload_len(a) != 4) return std::nullopt;
  IPv4Addr out;
  std::memcpy(out.bytes.data(), mnl_attr_get_payload(a), 4);
  return out;
}

// Collects the attributes of one level into a table indexed by type.
int CollectAttr(const nlattr* a, void* data) {
  auto* table = static_cast<std::vector<const nlattr*>*>(data);
  std::uint16_t type = mnl_attr_get_type(a);
  // Types beyond the table come from kernels newer than the headers and are dropped. If a type
  // repeats, the last one stays. The stored pointers refer to the receive buffer, so values must
  // be copied out before the next receive.
  if (type < table->size()) (*table)[type] = a;
  return MNL_CB_OK;
}

// Appends to a list instead of using the table of CollectAttr, because one interface can have
// several alternative names, all with the same attribute type.
int CollectAltName(const nlattr* a, void* data) {
  if (mnl_attr_get_type(a) == IFLA_ALT_IFNAME) static_cast<std::vector<std::string>*>(data)->push_back(AttrString(a));
  return MNL_CB_OK;
}

int CollectExtAck(const nlattr* a, void* data) {
  if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG) static_cast<Exchange*>(data)->ext_ack = AttrString(a);
  return MNL_CB_OK;
}

int OnData(const nlmsghdr* nlh, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  if (ex->on_message != nullptr) (*ex->on_message)(nlh);
  return MNL_CB_OK;
}

// Handles both refusals and plain acknowledgements, which netlink sends as the same message type.
// Code 0 is an acknowledgement and ends the exchange; the kernel sends failures as negative errno
// values, so -19 is stored as 19.
int OnError(const nlmsghdr* nlh, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
    ex->err = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  if (e->error == 0) return MNL_CB_STOP;
  ex->err = -e->error;
  if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
    std::size_t offset = sizeof(nlmsgerr);
    // The kernel's text follows the echoed request. A capped reply echoes only the request's
    // header, which nlmsgerr already includes; otherwise the request's payload has to be skipped
    // too. For a 32-byte request that moves the offset from 20 to 36.
    if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) offset += e->msg.nlmsg_len - sizeof(nlmsghdr);
    offset = MNL_ALIGN(offset);
    if (offset < mnl_nlmsg_get_payload_len(nlh)) mnl_attr_parse(nlh, static_cast<unsigned>(offset), CollectExtAck, ex);
  }
  return MNL_CB_ERROR;
}

// A dump can fail after it has begun, in which case the closing message carries a negative errno
// value. An absent or non-negative code counts as a normal end.
int OnDone(const nlmsghdr* nlh, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
    int code = 0;
    std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof(code));
    if (code < 0) {
      ex->err = -code;
      return MNL_CB_ERROR;
    }
  }
  return MNL_CB_STOP;
}

int OnNoop(const nlmsghdr*, void*) { return MNL_CB_OK; }

int OnOverrun(const nlmsghdr*, void* data) {
  static_cast<Exchange*>(data)->err = ENOSPC;
  return MNL_CB_ERROR;
}

// Copies what it needs out of one RTM_NEWLINK message, so the Link stays valid when the receive
// buffer is reused. Fields whose attribute is missing keep their defaults.
Link ParseLink(const nlmsghdr* nlh) {
  Link link;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  link.index = ifi->ifi_index;
  link.flags = ifi->ifi_flags;
  std::vector<const nlattr*> tb(IFLA_MAX + 1);
  mnl_attr_parse(nlh, sizeof(ifinfomsg), CollectAttr, &tb);
  if (tb[IFLA_IFNAME]) link.name = AttrString(tb[IFLA_IFNAME]);
  if (tb[IFLA_IFALIAS]) link.alias = AttrString(tb[IFLA_IFALIAS]);
  if (tb[IFLA_MTU]) link.mtu = AttrU32(tb[IFLA_MTU]);
  if (tb[IFLA_PROP_LIST]) {
    mnl_attr_parse_nested(tb[IFLA_PROP_LIST], CollectAltName, &link.altnames);
  }
  if (tb[IFLA_STATS64]) {
    rtnl_link_stats64 s{};
    // Copies the smaller of the two sizes: counters that a shorter kernel structure lacks stay
    // zero, and extra ones from a longer structure are ignored.
    std::memcpy(&s, mnl_attr_get_payload(tb[IFLA_STATS64]),
                std::min<std::size_t>(sizeof(s), mnl_attr_get_payload_len(tb[IFLA_STATS64])));
    // The counters are passed by position, so their order here has to match LinkStats.
    link.stats = LinkStats{s.rx_packets, s.tx_packets, s.rx_bytes,   s.tx_bytes,
                           s.rx_errors,  s.tx_errors,  s.rx_dropped, s.tx_dropped};
  }
  if (tb[IFLA_LINKINFO]) {
    std::vector<const nlattr*> info(IFLA_INFO_MAX + 1);
    mnl_attr_parse_nested(tb[IFLA_LINKINFO], CollectAttr, &info);
    if (info[IFLA_INFO_KIND]) link.kind = AttrString(info[IFLA_INFO_KIND]);
    // The layout of the nested data depends on the link kind, so the tun attribute numbers mean
    // something only for "tun".
    if (link.kind == "tun" && info[IFLA_INFO_DATA]) {
      std::vector<const nlattr*> tun(IFLA_TUN_MAX + 1);
      mnl_attr_parse_nested(info[IFLA_INFO_DATA], CollectAttr, &tun);
      if (tun[IFLA_TUN_OWNER]) link.tun_owner = AttrU32(tun[IFLA_TUN_OWNER]);
      if (tun[IFLA_TUN_PERSIST] && mnl_attr_get_payload_len(tun[IFLA_TUN_PERSIST]) >= 1) {
        link.tun_persist = mnl_attr_get_u8(tun[IFLA_TUN_PERSIST]) != 0;
      }
    }
  }
  return link;
}

// Tells whether an error carries one of the given errno values. Callers list the codes that mean
// the object is already absent for their operation.
bool IsGone(const Error& err, std::initializer_list<int> codes) {
  int e = err.Errno();
  for (int c : codes) {
    if (e == c) return true;
  }
  return false;
}

}  // namespace

// Reports the administrative state set by SetUp, not whether the link has a carrier.
bool Link::Up() const { return (flags & IFF_UP) != 0; }

struct Netlink::Impl {
  mnl_socket* nl = nullptr;
  std::uint32_t portid = 0;
  std::uint32_t seq = 0;
  std::mutex mu;
  std::vector<char> buf = std::vector<char>(kReceiveSize);

  // Also closes the socket when Open fails after creating it, for example in bind.
  ~Impl() {
    if (nl != nullptr) mnl_socket_close(nl);
  }

  // Sends one request and feeds every reply message to `fn` until the kernel
  // acknowledges or ends the dump. `what` names the operation in errors.
  Result<void> Run(Request& req, std::string_view what, const MessageFn& fn = {}) {
    // NLM_F_DUMP consists of two bits, and one of them has the same value as NLM_F_EXCL. Testing
    // for any common bit would take AddAddress or AddRoute for a dump, so both bits must be set.
    bool dump = (req.nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // A plain request needs this flag to get a closing message, which OnError turns into a stop. A
    // dump ends with NLMSG_DONE instead.
    if (!dump) req.nlh->nlmsg_flags |= NLM_F_ACK;
    // A dump interrupted by a concurrent change is started again.
    for (int attempt = 0;; ++attempt) {
      Exchange ex;
      ex.on_message = fn ? &fn : nullptr;
      // Held from sending to the last reply, because buf and the reply order belong to one
      // exchange. The callback runs under this lock, so it must not start another request on the
      // same Netlink.
      std::lock_guard lock(mu);
      // A fresh number for each send lets mnl_cb_run2 reject replies that belong to an earlier
      // request.
      req.nlh->nlmsg_seq = ++seq;
      if (mnl_socket_sendto(nl, req.nlh, req.nlh->nlmsg_len) < 0) {
        return errors::Fail(errors::Wrap(what, errors::FromErrno(errno)));
      }
      mnl_cb_t ctl[NLMSG_MIN_TYPE] = {};
      ctl[NLMSG_NOOP] = OnNoop;
      ctl[NLMSG_ERROR] = OnError;
      ctl[NLMSG_DONE] = OnDone;
      ctl[NLMSG_OVERRUN] = OnOverrun;
      int rc = MNL_CB_OK;
      // One receive may hold only part of the answer. MNL_CB_OK asks for more, while MNL_CB_STOP
      // and MNL_CB_ERROR end the loop.
      while (rc > MNL_CB_STOP) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          ex.err = errno;
          break;
        }
        rc = mnl_cb_run2(buf.data(), static_cast<std::size_t>(n), req.nlh->nlmsg_seq, portid, OnData, &ex, ctl,
                         NLMSG_MIN_TYPE);
        // The handlers store their own code in ex.err. Failures found by libmnl itself, such as a
        // wrong sequence number or an interrupted dump, are reported through errno.
        if (rc == MNL_CB_ERROR && ex.err == 0) ex.err = errno != 0 ? errno : EPROTO;
      }
      if (ex.err == 0) return {};
      if (ex.err == EINTR && dump && attempt < 3) {
        // The rest of the stopped dump may still be queued under the old sequence number and would
        // fail the check in the next exchange.
        Drain();
        continue;
      }
      if (ex.err == EINTR || (dump && ex.err != 0)) Drain();
      Error cause = errors::FromErrno(ex.err);
      // Adds the kernel's explanation in parentheses after the errno text.
      if (!ex.ext_ack.empty()) cause = errors::WrapText(fmt::format("{} ({})", cause.Message(), ex.ext_ack), cause);
      return errors::Fail(errors::Wrap(what, cause));
    }
  }

  // Throws away replies still queued after a failed request.
  void Drain() {
    // Runs with mu held, since it overwrites buf. MSG_DONTWAIT makes an empty queue return an
    // error instead of blocking, and that ends the loop; an interrupted call is repeated.
    for (;;) {
      ssize_t n = recv(mnl_socket_get_fd(nl), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno != EINTR) return;
    }
  }
};

Netlink::Netlink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined below Impl because they need its complete
// type.
Netlink::Netlink(Netlink&&) noexcept = default;
Netlink& Netlink::operator=(Netlink&&) noexcept = default;
Netlink::~Netlink() = default;

Result<Netlink> Netlink::Open() {
  auto impl = std::make_unique<Impl>();
  impl->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (impl->nl == nullptr) return errors::Fail(errors::Wrap("open route netlink", errors::FromErrno(errno)));
  if (mnl_socket_bind(impl->nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    return errors::Fail(errors::Wrap("bind route netlink", errors::FromErrno(errno)));
  }
  // The kernel picks the port id during bind, so it can be read only afterwards. Run passes it to
  // libmnl to check that replies are meant for this socket.
  impl->portid = mnl_socket_get_portid(impl->nl);
  int on = 1;
  // Extended acknowledgements carry the kernel's reason for a refusal; older
  // kernels without them still work.
  mnl_socket_setsockopt(impl->nl, NETLINK_CAP_ACK, &on, sizeof(on));
  mnl_socket_setsockopt(impl->nl, NETLINK_EXT_ACK, &on, sizeof(on));
  return Netlink(std::move(impl));
}

// Tries the kernel name, then the alternative name, and last compares aliases over a full list,
// since the kernel has no lookup by alias. An absent interface is an empty optional, not an error.
// If several interfaces share the alias, the first one listed is returned.
Result<std::optional<Link>> Netlink::FindLink(std::string_view name) {
  // A name that is empty, too long or contains a NUL cannot match, so no request is sent. This
  // also means PutString below cannot refuse the name.
  if (name.empty() || name.size() >= ALTIFNAMSIZ || name.find('\0') != std::string_view::npos) return std::nullopt;
  auto by = [&](std::uint16_t attr) -> Result<std::optional<Link>> {
    Request req(RTM_GETLINK, 0);
    auto* ifi = req.Header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    req.PutString(attr, name);
    std::optional<Link> found;
    MessageFn fn = [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type == RTM_NEWLINK) found = ParseLink(nlh);
    };
    auto r = impl_->Run(req, fmt::format("look up interface {}", errors::Quote(name)), fn);
    if (!r) {
      // No such link, or a kernel without lookups by alternative name.
      if (IsGone(r.error(), {ENODEV, EINVAL, EOPNOTSUPP})) return std::nullopt;
      return errors::Fail(r.error());
    }
    return found;
  };
  // Kernel names hold at most 15 bytes plus the terminator, so a longer name goes straight to the
  // alternative-name lookup.
  if (name.size() < IFNAMSIZ) {
    auto link = TV_TRY(by(IFLA_IFNAME));
    if (link) return link;
  }
  auto link = TV_TRY(by(IFLA_ALT_IFNAME));
  if (link) return link;
  auto all = TV_TRY(Links());
  for (auto& l : all) {
    if (l.alias == name) return std::optional<Link>(std::move(l));
  }
  return std::optional<Link>();
}

Result<Link> Netlink::LinkByIndex(int index) {
  Request req(RTM_GETLINK, 0);
  auto* ifi = req.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  std::optional<Link> found;
  MessageFn fn = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type == RTM_NEWLINK) found = ParseLink(nlh);
  };
  TV_CHECK(impl_->Run(req, fmt::format("look up interface {}", index), fn));
  // An exchange that succeeds without a link message is reported as ENODEV, so a returned Link was
  // really received.
  if (!found) return errors::Fail(errors::Wrap(fmt::format("look up interface {}", index), errors::FromErrno(ENODEV)));
  return std::move(*found);
}

Result<std::vector<Link>> Netlink::Links() {
  Request req(RTM_GETLINK, NLM_F_DUMP);
  req.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<Link> out;
  MessageFn fn = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type == RTM_NEWLINK) out.push_back(ParseLink(nlh));
  };
  TV_CHECK(impl_->Run(req, "list interfaces", fn));
  return out;
}

// Fetches the whole link again on each call, so the counters are current and a missing interface
// gives the error of LinkByIndex.
Result<LinkStats> Netlink::Stats(int index) {
  auto link = TV_TRY(LinkByIndex(index));
  return link.stats;
}

namespace {

// Starts a change to an existing interface: without NLM_F_CREATE the kernel does not make a new
// one. The flags and change mask stay zero, so the up or down state is left alone.
Request LinkChange(int index) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return req;
}

}  // namespace

Result<void> Netlink::SetAlias(int index, std::string_view alias) {
  std::string what = fmt::format("set alias of interface {}", index);
  Request req = LinkChange(index);
  // The limit counts the terminator, so an alias has at most 255 bytes. A longer one, or one with
  // a NUL inside, fails with EINVAL before anything is sent.
  if (alias.size() >= IFALIASZ || !req.PutString(IFLA_IFALIAS, alias)) {
    return errors::Fail(errors::Wrap(what, errors::FromErrno(EINVAL)));
  }
  return impl_->Run(req, what);
}

Result<void> Netlink::AddAltName(int index, std::string_view altname) {
  std::string what = fmt::format("add name {} to interface {}", errors::Quote(altname), index);
  // NLM_F_EXCL makes the kernel refuse a name that is already in use.
  Request req(RTM_NEWLINKPROP, NLM_F_CREATE | NLM_F_EXCL);
  auto* ifi = req.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  nlattr* nest = mnl_attr_nest_start(req.nlh, IFLA_PROP_LIST);
  if (altname.size() >= ALTIFNAMSIZ || !req.PutString(IFLA_ALT_IFNAME, altname)) {
    return errors::Fail(errors::Wrap(what, errors::FromErrno(EINVAL)));
  }
  // Writes the final length of the nested list, so it has to follow the last attribute inside it
  // and come before sending.
  mnl_attr_nest_end(req.nlh, nest);
  return impl_->Run(req, what);
}

Result<void> Netlink::SetMTU(int index, std::uint32_t mtu) {
  Request req = LinkChange(index);
  req.PutU32(IFLA_MTU, mtu);
  return impl_->Run(req, fmt::format("set MTU {} of interface {}", mtu, index));
}

Result<void> Netlink::SetTxQueueLen(int index, std::uint32_t packets) {
  Request req = LinkChange(index);
  req.PutU32(IFLA_TXQLEN, packets);
  return impl_->Run(req, fmt::format("set queue length {} of interface {}", packets, index));
}

Result<void> Netlink::SetGsoMaxSegs(int index, std::uint32_t segs) {
  Request req = LinkChange(index);
  req.PutU32(IFLA_GSO_MAX_SEGS, segs);
  return impl_->Run(req, fmt::format("set segments per frame {} of interface {}", segs, index));
}

Result<void> Netlink::SetUp(int index, bool up) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = up ? IFF_UP : 0;
  // The change mask limits the request to the IFF_UP bit, so the other interface flags keep their
  // values in both directions.
  ifi->ifi_change = IFF_UP;
  return impl_->Run(req, fmt::format("set interface {} {}", index, up ? "up" : "down"));
}

namespace {

// Shared by adding and deleting, so that a deletion names the address exactly as it was added. The
// address keeps its host bits, and equal IFA_LOCAL and IFA_ADDRESS values mean that there is no
// separate peer.
Request AddressRequest(std::uint16_t type, std::uint16_t flags, int index, const IPv4Prefix& local) {
  Request req(type, flags);
  auto* ifa = req.Header<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(local.bits);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  req.PutAddr(IFA_LOCAL, local.addr);
  req.PutAddr(IFA_ADDRESS, local.addr);
  return req;
}

}  // namespace

Result<void> Netlink::AddAddress(int index, const IPv4Prefix& local) {
  Request req = AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, local);
  return impl_->Run(req, fmt::format("add address {} to interface {}", local.String(), index));
}

Result<void> Netlink::DeleteAddress(int index, const IPv4Prefix& local) {
  Request req = AddressRequest(RTM_DELADDR, 0, index, local);
  return impl_->Run(req, fmt::format("remove address {} from interface {}", local.String(), index));
}

// Lists IPv4 addresses of one interface, or of all when index is 0. The kernel is asked for the
// complete list and the selection happens in the callback.
Result<std::vector<Address>> Netlink::Addresses(int index) {
  Request req(RTM_GETADDR, NLM_F_DUMP);
  req.Header<ifaddrmsg>()->ifa_family = AF_INET;
  std::vector<Address> out;
  MessageFn fn = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != AF_INET || (index != 0 && static_cast<int>(ifa->ifa_index) != index)) return;
    std::vector<const nlattr*> tb(IFA_MAX + 1);
    mnl_attr_parse(nlh, sizeof(ifaddrmsg), CollectAttr, &tb);
    // On a point-to-point link IFA_ADDRESS holds the peer, so IFA_LOCAL is preferred and the other
    // serves only when it is missing.
    auto local = AttrAddr(tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS]);
    if (!local) return;
    out.push_back(Address{static_cast<int>(ifa->ifa_index), IPv4Prefix{*local, ifa->ifa_prefixlen}});
  };
  TV_CHECK(impl_->Run(req, "list addresses", fn));
  return out;
}

namespace {

Request RouteRequest(std::uint16_t type, std::uint16_t flags, int index, const IPv4Prefix& dst,
                     std::optional<std::uint32_t> metric) {
  Request req(type, flags);
  auto* rtm = req.Header<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<std::uint8_t>(dst.bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_STATIC;
    // Link scope fits because these routes name an interface and no gateway.
    rtm->rtm_scope = RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // matches any scope
  }
  // A default route is expressed by length 0 without a destination attribute.
  if (dst.bits > 0) req.PutAddr(RTA_DST, dst.addr);
  req.PutU32(RTA_OIF, static_cast<std::uint32_t>(index));
  // When deleting without a metric, the kernel accepts a matching route whatever its metric is.
  if (metric) req.PutU32(RTA_PRIORITY, *metric);
  return req;
}

}  // namespace

Result<void> Netlink::AddRoute(int index, const IPv4Prefix& dst, std::uint32_t metric) {
  Request req = RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, index, dst, metric);
  return impl_->Run(req, fmt::format("add route {} metric {} on interface {}", dst.String(), metric, index));
}

Result<void> Netlink::DeleteRoute(int index, const IPv4Prefix& dst, std::optional<std::uint32_t> metric) {
  Request req = RouteRequest(RTM_DELROUTE, 0, index, dst, metric);
  return impl_->Run(req, fmt::format("remove route {} from interface {}", dst.String(), index));
}

// Lists IPv4 routes, with 0 for index or table meaning no restriction on it.
Result<std::vector<Route>> Netlink::Routes(int index, std::uint32_t table) {
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Header<rtmsg>()->rtm_family = AF_INET;
  std::vector<Route> out;
  MessageFn fn = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // Cloned entries are cache copies, not configured routes. A length above 32 would give MaskOf
    // a negative shift.
    if (rtm->rtm_family != AF_INET || (rtm->rtm_flags & RTM_F_CLONED) || rtm->rtm_dst_len > 32) return;
    std::vector<const nlattr*> tb(RTA_MAX + 1);
    mnl_attr_parse(nlh, sizeof(rtmsg), CollectAttr, &tb);
    Route r;
    // The header field has only eight bits, so a table number such as 1000 arrives correctly only
    // in the attribute.
    r.table = tb[RTA_TABLE] ? AttrU32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (tb[RTA_OIF]) r.oif = static_cast<int>(AttrU32(tb[RTA_OIF]));
    if ((table != 0 && r.table != table) || (index != 0 && r.oif != index)) return;
    r.dst = IPv4Prefix{AttrAddr(tb[RTA_DST]).value_or(IPv4Addr{}), rtm->rtm_dst_len}.Masked();
    if (tb[RTA_PRIORITY]) r.metric = AttrU32(tb[RTA_PRIORITY]);
    r.gateway = AttrAddr(tb[RTA_GATEWAY]);
    r.scope = rtm->rtm_scope;
    r.protocol = rtm->rtm_protocol;
    r.type = rtm->rtm_type;
    out.push_back(r);
  };
  TV_CHECK(impl_->Run(req, "list routes", fn));
  return out;
}

// Can be repeated, because routes and addresses that are already gone count as removed. Another
// failure ends it at once, so later routes and the address are then left in place.
Result<void> Netlink::ClearInterface(int index, std::span<const IPv4Prefix> routes,
                                     std::optional<IPv4Prefix> address) {
  for (const auto& dst : routes) {
    // Masked because the kernel does not accept a route destination with host bits.
    auto r = DeleteRoute(index, dst.Masked());
    if (!r && !IsGone(r.error(), {ESRCH, ENODEV, ENOENT})) return r;
  }
  if (address) {
    auto r = DeleteAddress(index, *address);
    if (!r && !IsGone(r.error(), {EADDRNOTAVAIL, ENODEV, ENOENT})) return r;
  }
  return {};
}

Result<void> SetIPv4Forwarding(std::string_view kernel_name, bool on) {
  // The name becomes one component of a /proc path, so a slash or a dot name would lead to a
  // different file.
  bool ok = !kernel_name.empty() && kernel_name.size() < IFNAMSIZ && kernel_name != "." && kernel_name != "..";
  for (char c : kernel_name) {
    if (c <= ' ' || c > '~' || c == '/' || c == ':') ok = false;
  }
  if (!ok) return errors::Fail(errors::Errorf("invalid interface name {}", errors::Quote(kernel_name)));
  std::string path = fmt::format("/proc/sys/net/ipv4/conf/{}/forwarding", kernel_name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  const char* value = on ? "1\n" : "0\n";
  ssize_t n = ::write(fd, value, 2);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != 2) return errors::Fail(errors::PathError("write", path, n < 0 ? err : EIO));
  return {};
}

}  // namespace tarnvex::netif
