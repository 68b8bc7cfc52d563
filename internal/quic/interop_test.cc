// Our client against an independent QUIC + TLS 1.3 stack: the example server
// of the Debian package ngtcp2-server (GnuTLS underneath), on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/testing.h"
#include "internal/quic/test_certs.h"
#include "internal/quic/transport.h"

namespace tarnvex::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/sbin/gtlsserver";

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed again so that the server process can bind the same port.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Writes the Ed25519 key, built from its raw seed, and the DER certificate as the PEM files the
// server reads. The key is written without a cipher, so no passphrase is needed.
void WritePem(const testing::Identity& id, const std::string& key_path, const std::string& cert_path) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, id.seed.data(), id.seed.size());
  FILE* f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  EVP_PKEY_free(key);
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = id.cert.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(id.cert.size()));
  f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  X509_free(x);
}

// Ties a child process to a scope: started by the constructor, stopped and reaped by the
// destructor, also when an ASSERT leaves the test early.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork.
    std::vector<char*> argv;
    // These pointers lead into args, which outlives the fork; the child then works on its own copy
    // of the memory.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers
      // inherited from the test process.
      _exit(127);
    }
  }
  ~ServerProcess() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(Interop, ClientAgainstIndependentServer) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is missing (package ngtcp2-server)";
  // Removed on every way out, a failed step's too.
  const platform::testing::TempFolder folder("tv-quic-interop-");
  ASSERT_FALSE(folder.Path().empty());
  const std::filesystem::path dir = folder.Path();
  const auto server_id = testing::MakeIdentity("localhost");
  const auto client_id = testing::MakeIdentity("client.test");
  WritePem(server_id, (dir / "key.pem").string(), (dir / "cert.pem").string());

  struct Suite {
    const char* gnutls;
    const char* name;
  };
  // Each entry pairs the GnuTLS priority that leaves the server one cipher with the name our side
  // must report for it.
  for (const Suite& suite : {Suite{"+AES-128-GCM", "TLS_AES_128_GCM_SHA256"},
                             Suite{"+AES-256-GCM", "TLS_AES_256_GCM_SHA384"},
                             Suite{"+CHACHA20-POLY1305", "TLS_CHACHA20_POLY1305_SHA256"}}) {
    SCOPED_TRACE(suite.name);
    const int port = FreeUdpPort();
    // Declared inside the loop, so each suite gets a new process and port. conn is declared later
    // and therefore goes away before the server does.
    ServerProcess server({kServer, "--quiet", "--verify-client", "--groups=-GROUP-ALL:+GROUP-X25519",
                          std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + suite.gnutls,
                          "-d", dir.string(), "127.0.0.1", std::to_string(port), (dir / "key.pem").string(),
                          (dir / "cert.pem").string()});

    // A test-only profile: the HTTP/3 example server needs ALPN h3 and room
    // for its three unidirectional control streams.
    TlsConfig tls;
    tls.alpn = "h3";
    tls.groups = {"X25519"};
    tls.certificate_chain = {client_id.cert};
    tls.private_key = crypto::SecretBuffer(client_id.seed);
    tls.trusted_certificates = {server_id.cert};
    tls.server_name = "localhost";
    // Accepts exactly one certificate, equal byte for byte to the server's.
    tls.verify = [&](const HandshakeInfo& info) -> Result<void> {
      if (info.peer_certificates.size() != 1 || info.peer_certificates[0] != server_id.cert) {
        return errors::Fail(errors::New("pin mismatch"));
      }
      return {};
    };
    Config config = QUICConfig();
    config.max_incoming_uni_streams = 3;
    // Kept short because a dial may start before the server listens: 40 attempts of 300 ms give it
    // about 12 seconds to come up.
    config.handshake_timeout = 300ms;

    Result<std::unique_ptr<Connection>> conn = errors::Fail(errors::New("not dialled"));
    for (int attempt = 0; attempt < 40 && !conn; ++attempt) {
      conn = Dial(Context::WithTimeout(2s), fmt::format("127.0.0.1:{}", port), tls, config);
      // Any other error ends the loop at once, so that the ASSERT below shows it instead of a
      // later timeout.
      if (!conn && !errors::Is(conn.error(), ErrHandshakeTimeout)) break;  // only "not up yet" is retried
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Handshake().group_name, "X25519");
    EXPECT_EQ((*conn)->Handshake().alpn, "h3");
    EXPECT_EQ((*conn)->Handshake().cipher, suite.name);
    // Only success is checked, as the server's own value is not available to compare with.
    auto exported = (*conn)->ExportKeyingMaterial("label", {}, 32);
    EXPECT_TRUE(exported);
    // No close error may be recorded while the connection is still open, so this comes before
    // Close.
    EXPECT_FALSE((*conn)->CloseError());
    EXPECT_TRUE((*conn)->Close(0, "done"));
  }
}

}  // namespace
}  // namespace tarnvex::quic
