// own_model_status, own_model_set_config and own_model_forget with the real Secret Service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvu::ownmodel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the own-model commands through test::call against the real Secret Service.
// own_model_set_config normalises the settings, saves them to own-model.json, and binds any key to
// the base address in one keyring entry; own_model_status reads both back; own_model_forget
// removes both. ConfigTest adds helpers for the file path, the raw keyring secret and a status
// call. The refusal tests capture the file and the secret first and check that a refused save
// changed neither. RefusingStore replaces the credential store so that writing the key fails.
class ConfigTest : public OwnModelTest {
 protected:
  fs::path file() const { return app_.app_dir() / "own-model.json"; }
  std::optional<std::string> stored_secret() {
    return core::keyring_get_entry(core::OWN_MODEL_KEYRING_KEY);
  }
  json status() { return test::call_ok("own_model_status"); }
};

TEST_F(ConfigTest, StoredNormalisedWithDefaultsInTheFileFormat) {
  EXPECT_EQ(status().dump(), R"({"config":null,"has_key":false})");
  // Blanks are trimmed, trailing slashes are cut from base_url, an unknown max_tokens_field falls
  // back to max_tokens, unknown fields are dropped, and vision and tools get their defaults, false
  // and true.
  auto reply =
      test::call("own_model_set_config", {{"args",
                                           {{"config",
                                             {{"base_url", "  http://localhost:8080/v1//  "},
                                              {"model", "  qwen  "},
                                              {"max_tokens_field", "MAX_TOKENS"},
                                              {"context_window", 32768},
                                              {"unknown", 1}}}}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string expected_config =
      R"({"base_url":"http://localhost:8080/v1","model":"qwen","max_tokens_field":"max_tokens",)"
      R"("context_window":32768,"vision":false,"tools":true})";
  EXPECT_EQ(reply.value.dump(), R"({"config":)" + expected_config + R"(,"has_key":false})");
  // The file holds the same fields in the same order, indented by two spaces, and never the key.
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"base_url\": \"http://localhost:8080/v1\",\n  \"model\": \"qwen\",\n"
            "  \"max_tokens_field\": \"max_tokens\",\n  \"context_window\": 32768,\n"
            "  \"vision\": false,\n  \"tools\": true\n}");
  // Reading the status back gives exactly what the save returned.
  EXPECT_EQ(test::call("own_model_status").value.dump(), reply.value.dump());
  // Nothing but the file is left in the folder: the temporary file was renamed.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_.app_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, MaxTokensFieldKeptOnlyWhenKnown) {
  struct Case {
    std::string given, stored;
  } cases[] = {{"max_tokens", "max_tokens"},
               {"max_completion_tokens", "max_completion_tokens"},
               {"both", "both"},
               {"Both", "max_tokens"},
               {"", "max_tokens"},
               {"max_tokens ", "max_tokens"}};
  // Only the exact names max_tokens, max_completion_tokens and both are kept. Other
  // capitalisation, a trailing blank or an empty value all fall back to max_tokens.
  for (const auto& c : cases) {
    json cfg = {{"base_url", "http://127.0.0.1:1/v1"},
                {"model", "m"},
                {"max_tokens_field", c.given},
                {"vision", true},
                {"tools", false}};
    auto out = test::call_ok("own_model_set_config", {{"args", {{"config", cfg}}}});
    EXPECT_EQ(out["config"]["max_tokens_field"], c.stored) << c.given;
    // Explicit vision and tools values replace the defaults.
    EXPECT_EQ(out["config"]["vision"], true);
    EXPECT_EQ(out["config"]["tools"], false);
  }
}

TEST_F(ConfigTest, KeyIsBoundToItsAddressAndNeverOutlivesIt) {
  // The key is trimmed and stored together with the address it belongs to, as one JSON secret.
  auto out = configure("https://models.example/v1", "m", "  sk-secret  ");
  EXPECT_EQ(out["has_key"], true);
  EXPECT_EQ(stored_secret(), R"({"base_url":"https://models.example/v1","key":"sk-secret"})");
  // The key never reaches the file.
  EXPECT_EQ(test::read_file(file()).find("sk-secret"), std::string::npos);

  // Same address, no key: the stored key stays.
  out = configure("https://models.example/v1/", "other-model");
  EXPECT_EQ(out["has_key"], true);
  EXPECT_EQ(out["config"]["model"], "other-model");

  // A key of spaces counts as none.
  out = configure("https://models.example/v1", "m", " \t ");
  EXPECT_EQ(out["has_key"], true);

  // A new address without a key deletes the key.
  out = configure("https://elsewhere.example/v1", "m");
  EXPECT_EQ(out["has_key"], false);
  // The keyring entry is deleted, not merely ignored.
  EXPECT_EQ(stored_secret(), std::nullopt);
  // Going back does not bring it back.
  EXPECT_EQ(configure("https://models.example/v1", "m")["has_key"], false);
}

TEST_F(ConfigTest, RefusalsChangeNothing) {
  configure("https://models.example/v1", "m", "sk-1");
  const std::string before_file = test::read_file(file());
  const auto before_key = stored_secret();
  struct Case {
    json config;
    std::optional<std::string> key;
    std::string error;
  } cases[] = {
      {{{"base_url", "https://models.example/v1"}, {"model", "   "}}, "sk-2", "Choose a model."},
      {{{"base_url", "models.example/v1"}, {"model", "m"}},
       "sk-2",
       "That is not an address Orvu can use. It starts with http:// or https://"},
      {{{"base_url", "https://u:p@models.example/v1"}, {"model", "m"}},
       std::nullopt,
       "Put the key in the key field, not in the address."},
      {{{"base_url", "http://192.168.1.5/v1"}, {"model", "m"}},
       "sk-2",
       "Orvu will not send a key over http:// to another computer, where anyone on the network "
       "could read it. Use https://, or leave the key empty."},
  };
  for (const auto& c : cases) {
    json args = {{"config", c.config}};
    if (c.key) args["key"] = *c.key;
    EXPECT_EQ(test::call_error("own_model_set_config", {{"args", args}}), c.error);
    EXPECT_EQ(test::read_file(file()), before_file);
    EXPECT_EQ(stored_secret(), before_key);
  }
  // These messages come from decoding the arguments, before any value is checked.
  EXPECT_EQ(test::call_error("own_model_set_config", {{"args", json::object()}}),
            "invalid args `args` for command `own_model_set_config`: missing field `config`");
  EXPECT_EQ(
      test::call_error("own_model_set_config",
                       {{"args", {{"config", {{"base_url", "https://x/v1"}, {"model", 5}}}}}}),
      "invalid args `args` for command `own_model_set_config`: invalid type: integer `5`, "
      "expected a string");
}

TEST_F(ConfigTest, StoredKeyForAnHttpAddressOfAnotherComputerIsRefusedOnSave) {
  // A hand-edited file and a key stored for that address.
  fs::create_directories(app_.app_dir());
  test::write_file(file(), R"({"base_url":"http://192.168.1.5/v1","model":"m"})");
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY,
                          R"({"base_url":"http://192.168.1.5/v1","key":"k"})");
  // Status does not apply the http rule, so the stored key is reported.
  EXPECT_EQ(status()["has_key"], true);
  // Even without a new key the save is refused, because the key already stored for that address
  // would be sent over http.
  EXPECT_EQ(
      test::call_error(
          "own_model_set_config",
          {{"args", {{"config", {{"base_url", "http://192.168.1.5/v1"}, {"model", "new"}}}}}}),
      "Orvu will not send a key over http:// to another computer, where anyone on the "
      "network could read it. Use https://, or leave the key empty.");
  // After the refusal the file still holds the old model.
  EXPECT_EQ(status()["config"]["model"], "m");
}

TEST_F(ConfigTest, DamagedFilesAndKeysReadAsAbsent) {
  fs::create_directories(app_.app_dir());
  // A missing model, trailing text, stray bytes before the object or inside a value, a field of
  // the wrong type, a negative or fractional context window, an empty file and broken JSON all
  // make status report nothing configured.
  const std::string unreadable[] = {
      R"({"base_url":"https://x/v1"})",
      R"({"base_url":"https://x/v1","model":"m"} x)",
      "\xEF\xBB\xBF{\"base_url\":\"https://x/v1\",\"model\":\"m\"}",
      "{\"base_url\":\"https://x/v1\",\"model\":\"m\xFF\"}",
      R"({"base_url":"https://x/v1","model":"m","vision":"yes"})",
      R"({"base_url":"https://x/v1","model":"m","context_window":-1})",
      R"({"base_url":"https://x/v1","model":"m","context_window":8192.0})",
      "",
      "[",
  };
  for (const auto& text : unreadable) {
    test::write_file(file(), text);
    EXPECT_EQ(status().dump(), R"({"config":null,"has_key":false})") << text;
  }
  // Read as it stands: a trailing slash stays, and a key bound without it is not used.
  test::write_file(file(), R"({"base_url":"https://x/v1/","model":"m","extra":[1]})");
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY, R"({"base_url":"https://x/v1","key":"k"})");
  auto s = status();
  EXPECT_EQ(s["config"]["base_url"], "https://x/v1/");
  EXPECT_EQ(s["has_key"], false);
  // A damaged secret is no key.
  test::write_file(file(), R"({"base_url":"https://x/v1","model":"m"})");
  // A well-formed secret bound to the same address counts as a key.
  EXPECT_EQ(status()["has_key"], true);
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY, R"({"base_url":"https://x/v1"})");
  // A secret without a key field, or one that is not JSON, counts as no key.
  EXPECT_EQ(status()["has_key"], false);
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY, "sk-plain");
  EXPECT_EQ(status()["has_key"], false);
}

TEST_F(ConfigTest, ForgetRemovesFileAndKey) {
  // Forgetting succeeds and returns null even when nothing is stored.
  EXPECT_EQ(test::call_ok("own_model_forget"), nullptr);  // nothing stored
  configure("https://models.example/v1", "m", "sk");
  EXPECT_EQ(test::call_ok("own_model_forget"), nullptr);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_EQ(status().dump(), R"({"config":null,"has_key":false})");
}

TEST_F(ConfigTest, RewriteKeepsTheFileMode) {
  configure("http://127.0.0.1:1/v1", "a");
  // Narrowing the mode before the rewrite checks that the new file keeps the old mode instead of a
  // default one.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  configure("http://127.0.0.1:1/v1", "b");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(status()["config"]["model"], "b");
}

// A store that refuses every write stands in for a Secret Service that fails.
class RefusingStore final : public core::CredentialStore {
 public:
  // Reads find nothing, so no earlier key affects the result.
  std::optional<std::string> read(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void write(const std::string&, const std::string&, const std::string&) override {
    // This text reaches the user inside the command's error message.
    throw AppError::keyring("Platform secure storage failure: refused");
  }
  bool remove(const std::string&, const std::string&) override { return false; }
};

TEST_F(ConfigTest, KeyThatCannotBeStoredChangesNothing) {
  configure("http://127.0.0.1:1/v1", "m");
  const std::string before = test::read_file(file());
  // The store is installed after the first save, so that save still succeeds; the next save has to
  // write a key, and that write throws.
  core::set_credential_store_for_testing(std::make_shared<RefusingStore>());
  EXPECT_EQ(
      test::call_error("own_model_set_config",
                       {{"args",
                         {{"config", {{"base_url", "https://new.example/v1"}, {"model", "n"}}},
                          {"key", "sk"}}}}),
      "Could not store the key, so nothing was changed: Keyring error: Platform secure "
      "storage failure: refused");
  // The file is unchanged even though the new settings themselves were valid.
  EXPECT_EQ(test::read_file(file()), before);
}

}  // namespace
}  // namespace orvu::ownmodel::testing
