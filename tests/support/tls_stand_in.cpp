#include "support/tls_stand_in.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <httplib.h>

#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {

namespace {

// Process-wide certificate material filled by material(); the authority's PEM file is placed
// inside dir.
struct Material {
  TempDir dir;
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
  std::filesystem::path ca_path;
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set on the context so that values such as "hash" can be computed
  // from the certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "new");
  // Version value 2 encodes an X.509 v3 certificate, which the extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour before now until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and it is
  // signed with its own key.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Both the IP literal and localhost are named, so base() can be used with either host.
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

Material& material() {
  static Material m;
  static std::once_flag once;
  std::call_once(once, [] {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    m.server_key = EVP_EC_gen("P-256");
    check(ca_key != nullptr && m.server_key != nullptr, "key");
    X509* ca = make_cert(ca_key, "Orvu test authority", nullptr, nullptr, 1);
    m.server_cert = make_cert(m.server_key, "127.0.0.1", ca, ca_key, 2);
    m.ca_path = m.dir.path() / "test-ca.pem";
    FILE* f = std::fopen(m.ca_path.c_str(), "w");
    check(f != nullptr, "ca file");
    PEM_write_X509(f, ca);
    std::fclose(f);
    // Only the server key and certificate outlive this block; the authority remains only as the
    // PEM file.
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  });
  return m;
}

}  // namespace

TlsStandIn::TlsStandIn() {
  Material& m = material();
  // Every instance reuses the same process-wide key and certificate.
  server_ = std::make_unique<httplib::SSLServer>(m.server_cert, m.server_key);
  if (!server_->is_valid()) throw std::runtime_error("the TLS stand-in could not be set up");
  server_->set_tcp_nodelay(true);
}

httplib::SSLServer& TlsStandIn::server() {
  return *server_;
}

TlsStandIn::~TlsStandIn() {
  // The server is stopped first so that listen_after_bind returns and the thread can be joined.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TlsStandIn::start() {
  // The system picks the port; a result of zero or less is treated as failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the TLS stand-in found no port");
  // listen_after_bind blocks, so it runs on its own thread. The lambda captures this, so the
  // object must outlive the thread, and the destructor's join ensures that.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The 10-second bound is stretched by the test time scale.
  if (!wait_until([this] { return server_->is_running(); }, std::chrono::seconds(10)))
    throw std::runtime_error("the TLS stand-in did not start");
}

std::string TlsStandIn::base(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

// Static, so it can be called before any server exists; the first call creates the material.
std::filesystem::path TlsStandIn::ca_file() {
  return material().ca_path;
}

}  // namespace orvu::test
