// The updater against a release server on 127.0.0.1: the version decision, the signature
// check of the package, the install, and addresses it refuses to fetch.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "shell/plugins/updater.hpp"
#include "signer.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A loopback HTTP server answers /latest.json with the set status and manifest, and /pkg with the
// set package, counting each /pkg request. The mutex lets a test change these answers while the
// listener thread is serving.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++downloads_;
      res.set_content(package_, "application/octet-stream");
    });
    // The port is bound before listening starts, so url() is usable as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Blocks until the listener reports running, bounded by five seconds, so a test's first
    // request does not race the thread start-up.
    test::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  // stop() makes listen_after_bind return, which lets the join finish.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Status, manifest and package are replaced together; a call without a package makes /pkg serve
  // an empty body.
  void set(int status, std::string manifest, std::string package = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    manifest_ = std::move(manifest);
    package_ = std::move(package);
  }
  int downloads() {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string manifest_, package_;
  int downloads_ = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Points the updater at this test's server, trusts this test's signer, claims version 0.3.2, and
  // installs into a file named orvu in the temporary folder.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.endpoints = {server.url("/latest.json")};
    // The option takes the public key file's whole text, base64 encoded once more.
    o.pubkey = core::base64_encode(signer.public_key_file());
    o.current = context::SemVer{0, 3, 2, {}};
    o.timeout = std::chrono::seconds(5);
    o.install_path = dir.path() / "orvu";
    return o;
  }
  // Besides the linux-x86_64 entry at this server, the manifest lists a second platform whose
  // address is not served; the first test shows that the URL picked is /pkg.
  std::string manifest(const std::string& version, const std::string& signature) {
    return json{
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2025-01-02T03:04:05Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", signature}}},
          {"windows-x86_64", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}}}}}
        .dump();
  }
  // Returns the display text of an AppError thrown by f, or "<no error>" when f returns normally;
  // exceptions of other types propagate.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.display();
    }
    return "<no error>";
  }

  // Members are built in order (folder, server, signer) and destroyed in reverse, so the server
  // stops before its folder is removed.
  test::TempDir dir;
  ReleaseServer server;
  test::TestSigner signer;
};

TEST_F(UpdaterTest, NewerSignedReleaseIsInstalled) {
  const std::string package = "#!/bin/sh\necho new version\n";
  // The manifest's signature field is the signer's whole signature file text, base64 encoded
  // again.
  server.set(200, manifest("0.4.0", core::base64_encode(signer.sign(package))), package);
  test::write_file(dir.path() / "orvu", "old program");
  Updater updater(options());
  auto update = updater.check();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.4.0");
  EXPECT_EQ(update->current_version, "0.3.2");
  EXPECT_EQ(update->notes, "Fixes");
  EXPECT_EQ(update->url, server.url("/pkg"));
  updater.download_and_install(*update);
  EXPECT_EQ(test::read_file(dir.path() / "orvu"), package);
  EXPECT_TRUE((fs::status(dir.path() / "orvu").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  // A successful install leaves no orvu.update staging file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "orvu.update"));
}

TEST_F(UpdaterTest, BadSignatureIsNeverInstalled) {
  const std::string package = "evil package";
  test::TestSigner stranger;
  struct Case {
    const char* what;
    std::string signature;
  };
  // Three refusals: a valid signature over other bytes, a valid signature by an unknown key, and
  // base64 text that is not a signature file.
  const Case cases[] = {
      {"signed for other bytes", core::base64_encode(signer.sign("the real package"))},
      {"signed by another key", core::base64_encode(stranger.sign(package))},
      {"not a signature", "bm90IGEgc2lnbmF0dXJl"},
  };
  for (const auto& c : cases) {
    // The old program is rewritten in each case, so each case checks on its own that the file
    // stays untouched.
    test::write_file(dir.path() / "orvu", "old program");
    server.set(200, manifest("1.0.0", c.signature), package);
    Updater updater(options());
    auto update = updater.check();
    ASSERT_TRUE(update) << c.what;
    std::string err = error_of([&] { updater.download_and_install(*update); });
    EXPECT_TRUE(err.starts_with("the update package was refused: ")) << c.what << ": " << err;
    EXPECT_EQ(test::read_file(dir.path() / "orvu"), "old program") << c.what;
    // Installing bytes fetched some other way is checked all the same.
    EXPECT_NE(error_of([&] { updater.install(*update, package); }), "<no error>") << c.what;
    EXPECT_EQ(test::read_file(dir.path() / "orvu"), "old program") << c.what;
  }
}

TEST_F(UpdaterTest, NoUpdateWhenNotNewer) {
  // Equal, older, equal with a leading v, and a pre-release of the current version all count as
  // not newer; the signature "x" is irrelevant because no update is returned.
  for (const char* version : {"0.3.2", "0.3.1", "v0.3.2", "0.3.2-rc.1"}) {
    server.set(200, manifest(version, "x"));
    EXPECT_FALSE(Updater(options()).check()) << version;
  }
  // A 204 with an empty body also means no update, and none of these checks fetched the package.
  server.set(204, "");
  EXPECT_FALSE(Updater(options()).check());
  EXPECT_EQ(server.downloads(), 0);
}

TEST_F(UpdaterTest, UnusableManifestsAreErrors) {
  struct Case {
    int status;
    std::string body;
    const char* expect;  // contained in the error
  };
  // Each case pairs a response with a phrase that must appear in the error: a server error, a body
  // that is not JSON, missing platforms, no entry for this platform, an unparsable version, and a
  // repeated key.
  const Case cases[] = {
      {500, "oops", "answered with status 500"},
      {200, "not json", "JSON error"},
      {200, R"({"version":"1.0.0"})", "lacks `platforms`"},
      {200, R"({"version":"1.0.0","platforms":{"darwin-aarch64":{}}})",
       "no package for linux-x86_64"},
      {200, R"({"version":"soon","platforms":{}})", "is not a version"},
      {200, R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "duplicate field"},
  };
  for (const auto& c : cases) {
    server.set(c.status, c.body);
    std::string err = error_of([&] { Updater(options()).check(); });
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.body << " -> " << err;
  }
}

TEST_F(UpdaterTest, LaterEndpointAnswersWhenTheFirstFails) {
  server.set(200, manifest("0.5.0", "x"));
  UpdaterOptions o = options();
  // The server has no route for the first endpoint and answers it with an error status; check
  // moves on and reports the endpoint that actually answered.
  o.endpoints.insert(o.endpoints.begin(), server.url("/missing.json"));
  auto update = Updater(o).check();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->endpoint, server.url("/latest.json"));
}

TEST_F(UpdaterTest, PlainHttpOnlyToThisMachine) {
  UpdaterOptions o = options();
  // Plain http to a host other than this machine is refused before any request is made.
  o.endpoints = {"http://updates.orvu.app/latest.json"};
  std::string err = error_of([&] { Updater(o).check(); });
  EXPECT_NE(err.find("only https addresses are allowed"), std::string::npos) << err;

  server.set(200, manifest("0.9.0", "x"));
  auto update = Updater(options()).check();
  ASSERT_TRUE(update);
  // The package address is checked again at download, even though the manifest came from an
  // allowed endpoint.
  update->url = "http://downloads.orvu.app/pkg";
  err = error_of([&] { Updater(options()).download(*update); });
  EXPECT_NE(err.find("only https addresses are allowed"), std::string::npos) << err;
}

TEST_F(UpdaterTest, TheAddressJudgedIsTheAddressUsed) {
  // Read as the URL rules read them, these are other computers over plain http.
  for (const char* endpoint :
       {"http://127.0.0.1:@updates.orvu.app/latest.json", "http://localhost@updates.orvu.app/",
        "http://u@127.0.0.1/latest.json", "http://127.0.0.1.updates.orvu.app/latest.json"}) {
    UpdaterOptions o = options();
    o.endpoints = {endpoint};
    std::string err = error_of([&] { Updater(o).check(); });
    EXPECT_NE(err.find("only https addresses are allowed"), std::string::npos) << endpoint;
  }
  // The server named before the backslash is the one asked, never the one after it.
  ReleaseServer other;
  other.set(200, manifest("0.9.0", "x"));
  UpdaterOptions o = options();
  const std::string first = server.url("");
  o.endpoints = {first + "\\@" + other.url("/latest.json").substr(7)};
  // decltype names check()'s return type, so its result can be assigned inside the lambda.
  decltype(Updater(o).check()) update;
  error_of([&] { update = Updater(o).check(); });
  EXPECT_FALSE(update);
}

TEST_F(UpdaterTest, PageFaceKeepsTheCheckedUpdate) {
  const std::string package = "new program";
  server.set(200, manifest("0.4.0", core::base64_encode(signer.sign(package))), package);
  Updater updater(options());
  // The check command returns the update as JSON with camelCase fields and an rid that names the
  // update held by the updater.
  json checked = updater_invoke("check", json::object(), updater);
  ASSERT_TRUE(checked.is_object());
  EXPECT_EQ(checked["version"], "0.4.0");
  EXPECT_EQ(checked["currentVersion"], "0.3.2");
  // Install before download is refused with this exact text; the later download and install of the
  // same rid succeed.
  EXPECT_EQ(error_of([&] {
              updater_invoke("install", {{"rid", checked["rid"]}}, updater);
            }),
            "the update has not been downloaded");
  updater_invoke("download", {{"rid", checked["rid"]}}, updater);
  updater_invoke("install", {{"rid", checked["rid"]}}, updater);
  EXPECT_EQ(test::read_file(dir.path() / "orvu"), package);
}

}  // namespace
}  // namespace orvu::shell::plugins
