// An HTTPS stand-in server on 127.0.0.1 with a certificate made for the test: a throwaway
// authority (made once per process) signs a server certificate for 127.0.0.1 and localhost, and
// only a client told to trust ca_file() accepts it.
//
// Register the routes on server(), then start(); the destructor stops the server. Handlers run on
// the server's threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// cpp-httplib stays in the stand-ins' .cpp files (and the tests that write handlers): it is the
// heaviest header of the tests.
namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace orvu::test {

class TlsStandIn {
 public:
  TlsStandIn();
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  httplib::SSLServer& server();
  // Listens on 127.0.0.1 at a free port; waits (bounded) until it accepts.
  void start();
  int port() const { return port_; }
  // "https://<host>:<port>".
  std::string base(const std::string& host = "127.0.0.1") const;
  // The PEM file of the test authority.
  static std::filesystem::path ca_file();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvu::test
