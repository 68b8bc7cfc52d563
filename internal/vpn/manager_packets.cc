// The engine's packet connection on the manager's side and the adapter
// reader: every packet passes the route filter here too, both ways.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <vector>

#include "internal/platform/thread.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/profile/policy.h"
#include "internal/profile/session_evidence.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSessionProfileName = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
constexpr std::string_view kCurveName = "X25519MLKEM768";
constexpr auto kEngineWriteDeadline = 2s;

bool LowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void windowsManager::packets(windowsipc::Conn conn) {
  // Cancelling the manager wakes whatever this task waits on.
  std::stop_callback wake(parent.get_token(), [&] {
    if (conn.Valid()) ::shutdown(conn.Fd(), SHUT_RDWR);
  });
  conn.SetDeadline(std::chrono::steady_clock::now() + 35s);
  std::string engineSid;
  {
    std::lock_guard ops(operations);
    engineSid = config.windows_engine_sid;
  }
  auto hello = readAuthenticated(conn);
  if (hello && hello->Event == "attempt-failed" && hello->EngineSID == engineSid && hello->Attempt > 0) {
    // An attempt that made no session: counted, and its failure shown
    // until a connection is accepted.
    std::lock_guard lock(mu);
    if (active == nullptr && status.State != "down" && status.State != "connected") {
      status.Attempts++;
      status.LastError = attemptErrorText(hello->Error);
    }
    return;
  }
  if (!hello || hello->Event != "authenticated" || hello->Profile != kSessionProfileName ||
      hello->Curve != kCurveName || !LowerHex32(hello->SessionID) || hello->EngineSID != engineSid)
    return;

  std::shared_ptr<packetPipe> pipe;
  std::string deviceName;
  {
    std::unique_lock ops(operations);
    auto loaded = readWindowsRuntimeMode(path, profile, false);
    bool down, busy;
    {
      std::lock_guard lock(mu);
      down = status.State == "down";
      busy = active != nullptr;
    }
    if (!loaded || loaded->digest != digest || hello->PolicyDigest != policyDigest(config) || down || busy) return;
    std::shared_ptr<windowsTUN> dev;
    {
      std::lock_guard lock(mu);
      dev = device;
    }
    if (!dev) {
      auto opened = openWindowsTUN(AdapterName(profile));
      Result<void> configured;
      if (opened) {
        configured = configureWindowsTUN(**opened, config);
        if (!configured) {
          (void)clearWindowsTUN(**opened, config);
          (void)(*opened)->Close();
        }
      }
      if (!opened || !configured) {
        std::lock_guard lock(mu);
        status.LastError = (!opened ? opened.error() : configured.error()).Message();
        return;
      }
      dev = std::shared_ptr<windowsTUN>(std::move(*opened));
      auto done = std::make_shared<DoneSignal>();
      {
        std::lock_guard lock(mu);
        device = dev;
        readerDone = done;
      }
      Spawn([this, dev, done] { packetReader(dev, done); });
    }
    deviceName = dev->Name();
    if (!windowsipc::writeMessageLine(conn, deviceReadyLine(deviceName))) return;
    conn.SetDeadline(std::nullopt);
    pipe = std::make_shared<packetPipe>(std::move(conn), deviceName);
    std::lock_guard lock(mu);
    active = pipe;
    status.State = "connected";
    status.Device = deviceName;
    status.Profile = hello->Profile;
    status.Curve = hello->Curve;
    status.SessionID = hello->SessionID;
    status.SessionPolicy = SessionPolicyFor(config.network_access);
    status.EngineReady = true;
    status.Attempts++;
    if (++accepted > 1) status.Renewals++;
    status.LastError.clear();
  }
  std::stop_callback closeOnCancel(parent.get_token(), [&] { (void)pipe->Close(); });
  vpn::Policy policy;
  std::shared_ptr<windowsTUN> dev;
  {
    std::lock_guard ops(operations);
    policy = config.Policy();
    std::lock_guard lock(mu);
    dev = device;
  }
  // What the pipe holds goes into the adapter in one batch, so that the
  // segments of a connection in a row reach the stack joined.
  constexpr std::size_t kBatch = 64;
  std::vector<std::uint8_t> buf(kBatch * kMaxPacketIPC);
  std::vector<std::span<const std::uint8_t>> batch;
  batch.reserve(kBatch);
  platform::PreferShortTurns();
  bool allowed = true;
  while (dev && allowed) {
    batch.clear();
    do {
      auto room = std::span(buf).subspan(batch.size() * kMaxPacketIPC, kMaxPacketIPC);
      auto n = pipe->Read(room);
      if (!n) {
        allowed = false;
        break;
      }
      auto packet = room.first(*n);
      if (policy.Judge(true, packet) != PacketVerdict::kAllowed) {
        allowed = false;
        break;
      }
      batch.push_back(packet);
    } while (batch.size() < kBatch && pipe->Ready());
    if (!dev->WriteBatch(batch)) break;
  }
  {
    std::lock_guard lock(mu);
    if (active == pipe) {
      active.reset();
      status.SessionID.clear();
      status.SessionPolicy.reset();
      if (status.State != "down") status.State = "reconnecting";
    }
  }
  (void)pipe->Close();
}

namespace {

// Packets waiting for the engine, oldest first, each in a slot of its own
// with the time it was read.
class PacketRing {
 public:
  explicit PacketRing(std::size_t slots) : data_(slots * kMaxPacketIPC), sizes_(slots), stamps_(slots) {}
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == sizes_.size(); }
  std::size_t size() const { return count_; }
  // The room of the next packet; Commit keeps what was put there.
  std::span<std::uint8_t> Next() { return Slot((head_ + count_) % sizes_.size()); }
  void Commit(std::size_t n, std::chrono::steady_clock::time_point t) {
    const std::size_t i = (head_ + count_) % sizes_.size();
    sizes_[i] = n;
    stamps_[i] = t;
    ++count_;
  }
  std::span<const std::uint8_t> At(std::size_t k) const {
    const std::size_t i = (head_ + k) % sizes_.size();
    return std::span<const std::uint8_t>(data_.data() + i * kMaxPacketIPC, sizes_[i]);
  }
  std::chrono::steady_clock::time_point FrontStamp() const { return stamps_[head_]; }
  void Pop(std::size_t n) {
    head_ = (head_ + n) % sizes_.size();
    count_ -= n;
  }
  void Clear() { Pop(count_); }

 private:
  std::span<std::uint8_t> Slot(std::size_t i) { return std::span(data_.data() + i * kMaxPacketIPC, kMaxPacketIPC); }
  std::vector<std::uint8_t> data_;
  std::vector<std::size_t> sizes_;
  std::vector<std::chrono::steady_clock::time_point> stamps_;
  std::size_t head_ = 0, count_ = 0;
};

}  // namespace

void windowsManager::packetReader(std::shared_ptr<windowsTUN> dev, std::shared_ptr<DoneSignal> done) {
  // The configuration is replaced only while no adapter exists, so the
  // policy derived once holds for this adapter's whole life.
  const vpn::Policy policy = config.Policy();
  platform::PreferShortTurns();
  // The adapter is read as soon as it holds packets, whether or not the
  // engine takes them as fast: the adapter's own queue, which is long and
  // drops whatever arrives while it is full, stays empty. The packets wait
  // here instead. Small ones (acknowledgements, echo requests, name queries)
  // wait in a queue of their own that goes first, so a bulk transfer neither
  // delays nor drops them; the others are dropped from the head once they
  // have waited kBulkWait, which the sender's congestion control sees as
  // loss instead of an ever longer queue.
  constexpr std::size_t kUrgentPacket = 256;
  constexpr std::size_t kBulkSlots = 1024, kUrgentSlots = 256;
  constexpr auto kBulkWait = 10ms;
  constexpr auto kBlockedLook = 200us;
  // Reads between two writes, and packets per write.
  constexpr std::size_t kReadRound = 256, kBatch = 64;
  PacketRing bulk(kBulkSlots), urgent(kUrgentSlots);
  std::array<std::uint8_t, kMaxPacketIPC> spare;
  std::vector<std::span<const std::uint8_t>> batch;
  batch.reserve(kBatch);
  std::shared_ptr<packetPipe> conn;
  auto lastProgress = std::chrono::steady_clock::now();
  auto drop = [&] {
    if (conn) (void)conn->Close();
    conn.reset();
    bulk.Clear();
    urgent.Clear();
  };
  for (;;) {
    // Everything the adapter holds, up to a round.
    std::size_t reads = 0;
    auto now = std::chrono::steady_clock::now();
    for (; reads < kReadRound; ++reads) {
      const std::span<std::uint8_t> room = bulk.full() ? std::span<std::uint8_t>(spare) : bulk.Next();
      auto n = dev->ReadNoWait(room);
      if (!n) {
        if (errors::Is(n.error(), netif::ErrShortBuffer())) continue;  // too long for any frame: dropped
        done->Close();
        return;
      }
      if (*n == 0) break;
      const auto packet = room.first(*n);
      if (policy.Judge(false, packet) != PacketVerdict::kAllowed) continue;
      if (*n <= kUrgentPacket) {
        if (urgent.full()) continue;
        std::copy(packet.begin(), packet.end(), urgent.Next().begin());
        urgent.Commit(*n, now);
      } else if (room.data() != spare.data()) {
        bulk.Commit(*n, now);
      }
    }
    {
      std::lock_guard lock(mu);
      if (active != conn) {
        conn = active;
        lastProgress = now;
      }
    }
    if (!conn) {
      bulk.Clear();
      urgent.Clear();
    }
    while (!bulk.empty() && now - bulk.FrontStamp() > kBulkWait) bulk.Pop(1);

    // As much as the pipe takes without waiting, the small packets first.
    bool blocked = false;
    while (conn && !blocked) {
      if (urgent.empty() && bulk.empty()) {
        auto flushed = conn->WritePending();
        if (!flushed) drop();
        else blocked = !*flushed;
        break;
      }
      batch.clear();
      const std::size_t fromUrgent = std::min(urgent.size(), kBatch);
      for (std::size_t k = 0; k < fromUrgent; ++k) batch.push_back(urgent.At(k));
      for (std::size_t k = 0; batch.size() < kBatch && k < bulk.size(); ++k) batch.push_back(bulk.At(k));
      auto taken = conn->WriteNoWait(batch);
      if (!taken) {
        drop();
        break;
      }
      if (*taken > 0) lastProgress = now;
      urgent.Pop(std::min(*taken, fromUrgent));
      bulk.Pop(*taken - std::min(*taken, fromUrgent));
      blocked = *taken < batch.size();
    }
    // A stalled engine holds the adapter up for at most the write deadline;
    // the connection's reader keeps no deadline of its own.
    if (blocked && now - lastProgress > kEngineWriteDeadline) drop();

    // A full round leaves packets on the adapter: no wait.
    if (!blocked && reads == kReadRound) continue;
    if (blocked) {
      // Until the engine takes more, the adapter is looked at every
      // kBlockedLook rather than for each packet: waking per packet only to
      // queue or drop it would take the time the engine needs. The look is
      // short all the same: a small packet that arrives meanwhile waits in
      // the adapter for it, behind the bulk there.
      pollfd room{conn->conn().Fd(), POLLOUT, 0};
      const timespec look{0, std::chrono::nanoseconds(kBlockedLook).count()};
      int n;
      do {
        n = ::ppoll(&room, 1, &look, nullptr);
      } while (n < 0 && errno == EINTR);
      continue;
    }
    pollfd none{-1, 0, 0};
    if (!dev->Wait(none, -1)) break;
  }
  done->Close();
}

}  // namespace tarnvex::vpn
