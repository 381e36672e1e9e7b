#include "tests/fakes/tls_terminator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fakes {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("tls terminator: " + what + ": " + buf);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || !X509_add_ext(cert, ext, -1))
    Fail("certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate valid from an hour ago for a day, signed by `issuer_key`
// (self-signed when `issuer` is null).
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
              EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) Fail("certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name,
                 ("DNS:" + common_name).c_str());
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int ConnectPlain(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TLSTerminator::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TLSTerminator::TLSTerminator(std::string host_name, std::string plain_address)
    : host_name_(std::move(host_name)),
      plain_address_(std::move(plain_address)),
      tls_(std::make_unique<Tls>()) {
  // A peer that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);

  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) Fail("key generation");
  Cert ca = MakeCert(ca_key.get(), "bidhall test authority", nullptr,
                     ca_key.get(), 1);
  Cert leaf = MakeCert(leaf_key.get(), host_name_, ca.get(), ca_key.get(), 2);

  char dir[] = "/tmp/fake-tls-XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    throw std::runtime_error("tls terminator: temporary folder");
  ca_dir_ = dir;
  ca_file_ = ca_dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (f == nullptr)
    throw std::runtime_error("tls terminator: cannot write " + ca_file_);
  bool written = PEM_write_X509(f, ca.get()) == 1;
  std::fclose(f);
  if (!written) Fail("writing the authority");

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr ||
      SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get()) != 1) {
    Fail("server context");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("tls terminator: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TLSTerminator::~TLSTerminator() {
  stopping_ = true;
  // The pipe stays readable from now on, which ends every waiting loop.
  (void)!::write(wake_fd_[1], "x", 1);
  accept_thread_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
  std::error_code ec;
  std::filesystem::remove_all(ca_dir_, ec);
}

void TLSTerminator::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, fd] { Relay(fd); });
  }
}

void TLSTerminator::Relay(int client_fd) {
  // A client that connects and then says nothing must not hold the
  // handshake (and the terminator's shutdown) for ever.
  timeval tv{10, 0};
  ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(tls_->ctx);
  int plain_fd = -1;
  if (ssl != nullptr && SSL_set_fd(ssl, client_fd) == 1 &&
      SSL_accept(ssl) == 1) {
    plain_fd = ConnectPlain(plain_address_);
  }
  char buf[16384];
  while (plain_fd >= 0 && !stopping_) {
    if (SSL_pending(ssl) == 0) {
      pollfd fds[3] = {{client_fd, POLLIN, 0},
                       {plain_fd, POLLIN, 0},
                       {wake_fd_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) break;
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(plain_fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (SSL_write(ssl, buf, int(n)) != int(n)) break;
        continue;
      }
      if (fds[0].revents == 0) continue;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      break;
    }
    if (!SendAll(plain_fd, buf, size_t(n))) break;
  }
  if (plain_fd >= 0) {
    SSL_shutdown(ssl);
    ::close(plain_fd);
  }
  SSL_free(ssl);
  ::close(client_fd);
  ERR_clear_error();
}

}  // namespace fakes
