/*
 * Runs a small HTTPS server on loopback for the tests and builds signed channel documents for it
 * to serve. The constructor makes a throwaway certificate authority and a host certificate, binds
 * a free port and starts the thread running Accept(), which hands each connection to its own
 * worker in Serve(). A worker reads one request, records its path, calls the handler and writes
 * the reply, then closes. Workers, Accept() and Paths() share the thread list and the path list
 * under one mutex, while the handler runs outside it and may run on several threads at once.
 */
#include "internal/accessupdate/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/crypto/hash.h"
#include "internal/release/testing.h"

namespace tarnvex::accessupdate::testing {
namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// For a self-signed certificate the caller passes the certificate itself as issuer.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext != nullptr) {
    // X509_add_ext stores its own copy at the end of the list, so the extension made here must
    // still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Without an issuer this makes a self-signed authority; with one it makes a server certificate for
// the update host, signed by the issuer's key. The caller owns the result.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in first.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // TLS clients match the host against the alternative name, so the common name alone would not
    // do.
    const std::string san = "DNS:" + std::string(UpdateHost());
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_subject_alt_name, san.c_str());
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers all fields and extensions, so signing comes last.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// Empty data succeeds without calling SSL_write, for which a zero length is not a normal write.
bool WriteAllSSL(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// Ok() stays false if the socket cannot be set up, and then no thread is started.
Server::Server(const std::string& dir, Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up mid-body must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "update test authority", nullptr, nullptr, 1);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, std::string(UpdateHost()).c_str(), ca, ca_key, 2);
  ca_file_ = dir + "/update-test-ca.pem";
  if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
    PEM_write_X509(f, ca);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);

  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set before the thread starts, because Accept() reads it at once.
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

Server::~Server() {
  // The flag goes up before the shutdown that wakes accept4, so Accept() sees a stop. The socket
  // is closed only after the join, so its number cannot be reused under that thread.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // Serve() takes this mutex too, so joining the workers while holding it could deadlock. With
    // the acceptor gone, no new worker can be added.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

Client Server::HTTPClient() const {
  Client c;
  c.connect_to = std::string(UpdateHost()) + ":443:127.0.0.1:" + std::to_string(port_);
  c.ca_file = ca_file_;
  return c;
}

std::vector<std::string> Server::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void Server::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // An interrupted call or a client that gave up early says nothing about the listening
      // socket, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Ten-second limits keep a silent peer from holding a worker, and so the destructor's join,
    // indefinitely.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish();
  std::string head;
  char buf[4096];
  // Reads up to the blank line or about 64 KiB. A request body is not passed to the handler.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) return finish();
    head.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // "GET /a HTTP/1.1" has its outer spaces at 3 and 6, which gives the path "/a". With fewer than
  // two spaces the connection closes without a reply.
  const std::size_t a = first.find(' '), b = first.rfind(' ');
  if (a == std::string::npos || b == a) return finish();
  req.method = first.substr(0, a);
  req.path = first.substr(a + 1, b - a - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = end + 2;
  }
  {
    // Recorded before the handler runs, so a path counts even when the reply fails. The lock ends
    // here, which lets a handler call Paths().
    std::lock_guard lock(mu_);
    paths_.push_back(req.path);
  }
  Response resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (resp.content_length != -1) {
    // An explicit length is sent as given, even if it differs from the body. A streamed reply with
    // an empty body needs chunked, -1 or its own length, since -2 would announce 0.
    const long long len = resp.content_length == -2 ? static_cast<long long>(resp.body.size()) : resp.content_length;
    out += "Content-Length: " + std::to_string(len) + "\r\n";
  }
  out += "\r\n";
  if (!WriteAllSSL(ssl, out)) return finish();
  auto write = [&](std::string_view piece) -> bool {
    // A zero-size chunk would mark the end of a chunked body, so empty pieces are skipped. A
    // 26-byte piece goes out under the size line "1a".
    if (piece.empty()) return true;
    if (!resp.chunked) return WriteAllSSL(ssl, piece);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    return WriteAllSSL(ssl, size) && WriteAllSSL(ssl, piece) && WriteAllSSL(ssl, "\r\n");
  };
  bool ok = true;
  if (resp.stream) {
    resp.stream(write);
  } else {
    ok = write(resp.body);
  }
  if (ok && resp.chunked) WriteAllSSL(ssl, "0\r\n\r\n");
  finish();
}

// The manifest carries the size and SHA-256 of the exact payload bytes, and the signature covers
// the exact manifest bytes, so both strings are encoded just as they were hashed or signed.
// Component, version and platform go into the JSON unescaped and must not need escaping.
std::string SignedChannel(const Channel& channel, std::string_view component) {
  const std::string payload = *codec::EncodeJSON(channel);
  const std::string manifest = fmt::format(
      R"({{"format":"trevlon-release-v1","component":"{}","version":"{}","sequence":{},"goos":"{}","goarch":"{}","size":{},"sha256":"{}","created_unix":1700000000}})",
      component, channel.version, channel.sequence, channel.goos, channel.goarch, payload.size(),
      codec::HexEncode(crypto::Sha256(codec::AsBytes(payload))));
  Envelope env;
  env.payload = codec::Base64Encode(codec::AsBytes(payload));
  env.manifest = codec::Base64Encode(codec::AsBytes(manifest));
  env.signature = *release::testing::SignManifest(manifest);
  return *codec::EncodeJSON(env);
}

}  // namespace tarnvex::accessupdate::testing
