// The engine's packet connection on the manager's side and the adapter
// reader: every packet passes the route filter here too, both ways.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <vector>

#include "internal/vpn/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/policy.h"
#include "internal/vpn/session_evidence.h"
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
  std::array<std::uint8_t, kMaxPacketIPC> buf;
  while (dev) {
    auto n = pipe->Read(buf);
    if (!n) break;
    auto packet = std::span<const std::uint8_t>(buf.data(), *n);
    if (policy.Judge(true, packet) != PacketVerdict::kAllowed) break;
    if (!dev->Write(packet)) break;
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

void windowsManager::packetReader(std::shared_ptr<windowsTUN> dev, std::shared_ptr<DoneSignal> done) {
  // The configuration is replaced only while no adapter exists, so the
  // policy derived once holds for this adapter's whole life.
  const vpn::Policy policy = config.Policy();
  // The packets waiting on the adapter go to the engine together: one wait,
  // then every packet already there (up to a batch), one write.
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kSlot = 65535;
  std::vector<std::uint8_t> buf(2 * kSlot + kBatch * kMaxPacketIPC);
  std::vector<std::span<const std::uint8_t>> batch;
  batch.reserve(kBatch);
  for (;;) {
    batch.clear();
    std::size_t used = 0;
    auto n = dev->Read(std::span(buf).first(kSlot));
    if (!n) {
      if (errors::Is(n.error(), netif::ErrShortBuffer())) continue;
      break;
    }
    for (;;) {
      auto packet = std::span<const std::uint8_t>(buf.data() + used, *n);
      // Only an allowed packet keeps its place in the buffer.
      if (policy.Judge(false, packet) == PacketVerdict::kAllowed) {
        batch.push_back(packet);
        used += *n;
      }
      if (batch.size() == kBatch || buf.size() - used < kSlot) break;
      do {
        n = dev->ReadNoWait(std::span(buf).subspan(used, kSlot));
      } while (!n && errors::Is(n.error(), netif::ErrShortBuffer()));
      if (!n || *n == 0) break;  // a failure shows again on the next wait
    }
    if (batch.empty()) continue;
    std::shared_ptr<packetPipe> conn;
    {
      std::lock_guard lock(mu);
      conn = active;
    }
    if (!conn) continue;
    // A stalled engine holds the adapter up for at most the write deadline;
    // the connection's reader keeps no deadline of its own.
    conn->conn().SetWriteDeadline(std::chrono::steady_clock::now() + kEngineWriteDeadline);
    if (!conn->WriteBatch(batch)) (void)conn->Close();
  }
  done->Close();
}

}  // namespace tarnvex::vpn
