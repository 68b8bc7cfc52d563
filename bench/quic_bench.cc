// Full handshake cost on loopback: QUIC + TLS 1.3 with the hybrid group
// X25519MLKEM768 (our transport, mutual Ed25519 certificates) beside a plain
// OpenSSL TLS 1.3 X25519 handshake over TCP with the same certificates.
// Prints the ratio at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/quic/test_certs.h"
#include "internal/quic/transport.h"

namespace {

using namespace std::chrono_literals;
using tarnvex::quic::Config;
using tarnvex::quic::Context;
using tarnvex::quic::Listener;
using tarnvex::quic::TlsConfig;
namespace testing = tarnvex::quic::testing;

// CPU time of the whole process (every thread), in microseconds.
double ProcessCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds are scaled and the microsecond parts added: 1.25 s of user and 0.5 s of system time
  // give 1750000.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

const testing::Peers& Ids() {
  // Created on first use and then shared, which is what lets the QUIC and TCP benchmarks present
  // the same certificates.
  static const testing::Peers peers;
  return peers;
}

TlsConfig Tls(bool server, const char* group) {
  return server ? Ids().ServerTls(group) : Ids().ClientTls(group);
}

void QuicHandshake(benchmark::State& state, const char* group) {
  // Port 0 lets the system pick a free port; the client learns it from Address() below.
  auto listener = Listener::Listen("127.0.0.1:0", Tls(true, group), tarnvex::quic::QUICConfig());
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  std::stop_source stop;
  // Accepted connections stay open until the client side closes them.
  std::vector<std::unique_ptr<tarnvex::quic::Connection>> accepted;
  std::thread acceptor([&] {
    while (!stop.stop_requested()) {
      // The stop token is what gets this thread out of a waiting Accept, so that the join at the
      // end can return.
      auto c = (*listener)->Accept(Context{stop.get_token()});
      if (!c) break;
      accepted.push_back(std::move(*c));
    }
  });
  const std::string address = (*listener)->Address();
  const TlsConfig client = Tls(false, group);
  // Read after the listener and both configurations exist, so their cost is left out.
  const double cpu0 = ProcessCpuMicros();
  for (auto _ : state) {
    // The connection is destroyed at the end of each pass, so closing the client side is part of
    // the measured time.
    auto c = tarnvex::quic::Dial(Context::WithTimeout(10s), address, client, tarnvex::quic::QUICConfig());
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
  }
  // Divided by the iteration count. Client and server run in this process, so the figure covers
  // both ends of a handshake.
  state.counters["process_cpu_us"] =
      benchmark::Counter(ProcessCpuMicros() - cpu0, benchmark::Counter::kAvgIterations);
  stop.request_stop();
  acceptor.join();
}

void BM_QuicHybridHandshake(benchmark::State& state) { QuicHandshake(state, "X25519MLKEM768"); }
void BM_QuicX25519Handshake(benchmark::State& state) { QuicHandshake(state, "X25519"); }

SSL_CTX* TcpContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  // With nothing to resume, each connection goes through a full handshake. In TLS 1.3 the option
  // alone only switches OpenSSL to stateful tickets, so their number is set to zero as well.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  const auto& own = server ? Ids().server_id : Ids().client_id;
  const auto& peer = server ? Ids().client_id : Ids().server_id;
  // d2i_X509 moves the pointer past what it has read, hence a separate variable that is set anew
  // for the peer's certificate.
  const unsigned char* p = own.cert.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(own.cert.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, own.seed.data(), 32);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  p = peer.cert.data();
  X509* trusted = d2i_X509(nullptr, &p, static_cast<long>(peer.cert.size()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), trusted);
  X509_free(trusted);
  // Lets the peer's certificate in the store act as the trust anchor even when it is not a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // SSL_VERIFY_PEER alone would have the server ask for a client certificate but accept a client
  // that sends none; the second flag makes authentication mutual.
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void BM_TcpTlsX25519Handshake(benchmark::State& state) {
  SSL_CTX* sctx = TcpContext(true);
  SSL_CTX* cctx = TcpContext(false);
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lfd, 64);
  socklen_t len = sizeof sa;
  // Replaces port 0 with the one the system chose; the clients connect to this same address.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (;;) {
      const int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0 || done) {
        if (fd >= 0) close(fd);
        break;
      }
      SSL* ssl = SSL_new(sctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "k", 1);  // tells the client the server finished too
      SSL_free(ssl);
      close(fd);
    }
  });
  const double cpu0 = ProcessCpuMicros();
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    char b;
    // A TLS 1.3 client finishes before the server has checked its certificate. Waiting for the
    // byte brings the server's last step into the measured time.
    if (SSL_connect(ssl) != 1 || SSL_read(ssl, &b, 1) != 1) {
      state.SkipWithError("TLS handshake over TCP failed");
      SSL_free(ssl);
      close(fd);
      break;
    }
    SSL_free(ssl);
    close(fd);
  }
  state.counters["process_cpu_us"] =
      benchmark::Counter(ProcessCpuMicros() - cpu0, benchmark::Counter::kAvgIterations);
  // The flag must be set before the extra connection, whose sole purpose is to wake accept. In the
  // reverse order the thread could take it for a client and then wait for another one. The
  // contexts are freed after the join because the thread uses one of them.
  done = true;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
  server.join();
  close(lfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

// Real time, because part of the work is done on other threads. It also adds "/real_time" to the
// benchmark names, which RatioReporter looks up.
BENCHMARK(BM_QuicHybridHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuicX25519Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TcpTlsX25519Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Remembers the time and CPU counter of each run under its name while printing as usual, then adds
// the ratio once all runs are finished.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      const auto it = r.counters.find("process_cpu_us");
      if (it != r.counters.end()) cpu_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto q = times_.find("BM_QuicHybridHandshake/real_time");
    const auto t = times_.find("BM_TcpTlsX25519Handshake/real_time");
    // No ratio is printed when a filter left one of the two out or the TCP time is zero. Times of
    // 1200 and 600 microseconds print as 2.00.
    if (q != times_.end() && t != times_.end() && t->second > 0) {
      std::printf("ratio QUIC+X25519MLKEM768 / TCP+TLS X25519 handshake: %.2f (wall clock), %.2f (process CPU)\n",
                  q->second / t->second, cpu_[t->first] > 0 ? cpu_[q->first] / cpu_[t->first] : 0.0);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
