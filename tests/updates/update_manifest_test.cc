#include "core/updates/update_manifest.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/temp_dir.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace quorvan {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A fresh Ed25519 key pair for one test; nothing is stored.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }

  std::string public_key_base64() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64(raw);
  }

  // Raw 64-byte signature over `message`.
  std::string sign_raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("signing failed");
    return signature;
  }

  void write_pem(const std::filesystem::path& path) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.string().c_str(), "w"), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
      throw std::runtime_error("cannot write the private key");
  }

 private:
  Pkey key_;
};

constexpr const char* KEY_ID = "test-key-1";
const std::string MANIFEST = R"({"version":"1.2.3","files":[{"name":"a.deb","size":10}]})";

class UpdateManifestTest : public ::testing::Test {
 protected:
  UpdateManifestTest() : public_key_(key_.public_key_base64()) {
    table_ = {{KEY_ID, public_key_}, {"other-key", other_public_key_}};
  }

  // A correct envelope for `manifest` signed by the test key.
  Json envelope_for(const std::string& manifest) const {
    Json envelope = Json::object();
    envelope["schemaVersion"] = 1;
    envelope["algorithm"] = "Ed25519";
    envelope["keyId"] = KEY_ID;
    envelope["manifestSha256"] = manifest_sha256_hex(manifest);
    envelope["signature"] = base64(key_.sign_raw(signature_message(manifest)));
    return envelope;
  }

  Json verify(const std::string& manifest, const std::string& envelope) const {
    return verify_and_decode_manifest(manifest, envelope, table_);
  }

  // The message of the ManifestSignatureError raised, or "" when verification passed.
  std::string failure_of(const std::string& manifest, const std::string& envelope) const {
    try {
      verify(manifest, envelope);
      return "";
    } catch (const ManifestSignatureError& error) {
      return error.what();
    }
  }

  TestKey key_;
  TestKey other_key_;
  std::string public_key_;
  std::string other_public_key_ = other_key_.public_key_base64();
  std::vector<PinnedKey> table_;
};

TEST_F(UpdateManifestTest, SignatureMessageIsTheDomainTagFollowedByTheManifestBytes) {
  ASSERT_EQ(UPDATE_DOMAIN_TAG.size(), 32u);
  EXPECT_EQ(UPDATE_DOMAIN_TAG.back(), '\0');
  for (char c : UPDATE_DOMAIN_TAG.substr(0, 31)) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
  for (const std::string& manifest : {std::string(), MANIFEST, std::string("\0\xff", 2)}) {
    const std::string message = signature_message(manifest);
    EXPECT_EQ(message.size(), 32 + manifest.size());
    EXPECT_EQ(message.substr(0, 32), UPDATE_DOMAIN_TAG);
    EXPECT_EQ(message.substr(32), manifest);
  }
}

TEST_F(UpdateManifestTest, DigestIsUpperCaseSha256OfTheRawBytes) {
  EXPECT_EQ(manifest_sha256_hex(""),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(manifest_sha256_hex("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST_F(UpdateManifestTest, AcceptsACorrectlySignedManifest) {
  const struct {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"object", MANIFEST},
      {"trailing newline", MANIFEST + "\n"},
      {"array", "[1,2]"},
      {"non-ASCII text", "{\"note\":\"Gr\xC3\xBC\xC3\x9F\x65\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json decoded = verify(c.manifest, write_compact_json(envelope_for(c.manifest)));
    EXPECT_EQ(decoded, read_strict_json(c.manifest));
  }
  // A second pinned key verifies its own signatures.
  Json envelope = envelope_for(MANIFEST);
  envelope["keyId"] = "other-key";
  envelope["signature"] = base64(other_key_.sign_raw(signature_message(MANIFEST)));
  EXPECT_EQ(verify(MANIFEST, write_compact_json(envelope)), read_strict_json(MANIFEST));
}

TEST_F(UpdateManifestTest, RefusesEachBadEnvelopeWithItsMessage) {
  const std::string other_digest = manifest_sha256_hex(MANIFEST + " ");
  const std::string good_signature = envelope_for(MANIFEST)["signature"];
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {"sixth key", [](Json& e) { e["extra"] = 1; }, "Signature envelope fields are invalid."},
      {"missing signature", [](Json& e) { e.erase("signature"); },
       "Signature envelope fields are invalid."},
      {"key renamed", [](Json& e) { e.erase("keyId"); e["keyid"] = KEY_ID; },
       "Signature envelope fields are invalid."},
      {"array", [](Json& e) { e = Json::array({1}); }, "Signature envelope fields are invalid."},
      {"text", [](Json& e) { e = "envelope"; }, "Signature envelope fields are invalid."},
      {"schema true", [](Json& e) { e["schemaVersion"] = true; },
       "Signature envelope schema is invalid."},
      {"schema 2", [](Json& e) { e["schemaVersion"] = 2; }, "Signature envelope schema is invalid."},
      {"schema text", [](Json& e) { e["schemaVersion"] = "1"; },
       "Signature envelope schema is invalid."},
      {"schema fraction", [](Json& e) { e["schemaVersion"] = 1.0; },
       "Signature envelope schema is invalid."},
      {"algorithm lower case", [](Json& e) { e["algorithm"] = "ed25519"; },
       "Signature envelope algorithm is invalid."},
      {"algorithm number", [](Json& e) { e["algorithm"] = 25519; },
       "Signature envelope algorithm is invalid."},
      {"key id empty", [](Json& e) { e["keyId"] = ""; }, "Signature envelope key ID is invalid."},
      {"key id starts with dash", [](Json& e) { e["keyId"] = "-key"; },
       "Signature envelope key ID is invalid."},
      {"key id with space", [](Json& e) { e["keyId"] = "test key"; },
       "Signature envelope key ID is invalid."},
      {"key id non-ASCII letter", [](Json& e) { e["keyId"] = "cl\xC3\xA9"; },
       "Signature envelope key ID is invalid."},
      {"key id 65 characters", [](Json& e) { e["keyId"] = std::string(65, 'k'); },
       "Signature envelope key ID is invalid."},
      {"key id number", [](Json& e) { e["keyId"] = 1; }, "Signature envelope key ID is invalid."},
      {"digest lower case",
       [](Json& e) {
         std::string d = e["manifestSha256"];
         for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         e["manifestSha256"] = d;
       },
       "Signature envelope digest is invalid."},
      {"digest 63 characters",
       [](Json& e) { e["manifestSha256"] = e["manifestSha256"].get<std::string>().substr(1); },
       "Signature envelope digest is invalid."},
      {"digest not hex", [](Json& e) { e["manifestSha256"] = std::string(64, 'G'); },
       "Signature envelope digest is invalid."},
      {"digest null", [](Json& e) { e["manifestSha256"] = nullptr; },
       "Signature envelope digest is invalid."},
      {"signature number", [](Json& e) { e["signature"] = 64; },
       "Signature envelope signature is invalid."},
      {"signature array", [](Json& e) { e["signature"] = Json::array(); },
       "Signature envelope signature is invalid."},
      // Checks run in order: the first bad member decides.
      {"schema and algorithm both bad",
       [](Json& e) {
         e["schemaVersion"] = true;
         e["algorithm"] = "RSA";
       },
       "Signature envelope schema is invalid."},
      {"key id and signature both bad",
       [](Json& e) {
         e["keyId"] = "";
         e["signature"] = 1;
       },
       "Signature envelope key ID is invalid."},
      // The digest is compared before the key lookup and before any signature work.
      {"digest of other bytes with unknown key and bad signature",
       [&](Json& e) {
         e["manifestSha256"] = other_digest;
         e["keyId"] = "unknown";
         e["signature"] = "!";
       },
       "Manifest digest does not match the signature envelope."},
      {"well formed key id not pinned", [](Json& e) { e["keyId"] = std::string(64, 'k'); },
       "Manifest envelope names an untrusted signing key."},
      {"unpinned key before signature form",
       [](Json& e) {
         e["keyId"] = "unknown";
         e["signature"] = "not base64";
       },
       "Manifest envelope names an untrusted signing key."},
      {"key id differs in case", [](Json& e) { e["keyId"] = "TEST-KEY-1"; },
       "Manifest envelope names an untrusted signing key."},
      {"signature with line break",
       [&](Json& e) { e["signature"] = good_signature.substr(0, 76) + "\n" + good_signature.substr(76); },
       "Signature envelope signature is not canonical Base64."},
      {"signature missing padding", [&](Json& e) { e["signature"] = good_signature.substr(0, 86); },
       "Signature envelope signature is not canonical Base64."},
      {"signature with trailing space", [&](Json& e) { e["signature"] = good_signature + " "; },
       "Signature envelope signature is not canonical Base64."},
      {"signature URL-safe alphabet",
       [&](Json& e) { e["signature"] = "-_" + good_signature.substr(2); },
       "Signature envelope signature is not canonical Base64."},
      {"signature of 63 bytes",
       [&](Json& e) { e["signature"] = base64(std::string(63, 'x')); },
       "Signature envelope signature is not canonical Base64."},
      {"signature of 65 bytes",
       [&](Json& e) { e["signature"] = base64(std::string(65, 'x')); },
       "Signature envelope signature is not canonical Base64."},
      {"signature non-ASCII",
       [&](Json& e) { e["signature"] = "\xC3\xA9" + good_signature.substr(2); },
       "Signature envelope signature is not canonical Base64."},
      {"signature empty", [](Json& e) { e["signature"] = ""; },
       "Signature envelope signature is not canonical Base64."},
      {"signature by another key",
       [&](Json& e) { e["signature"] = base64(other_key_.sign_raw(signature_message(MANIFEST))); },
       "Manifest signature is invalid."},
      {"signature without the domain tag",
       [&](Json& e) { e["signature"] = base64(key_.sign_raw(MANIFEST)); },
       "Manifest signature is invalid."},
      {"signature of other bytes",
       [&](Json& e) { e["signature"] = base64(key_.sign_raw(signature_message(MANIFEST + " "))); },
       "Manifest signature is invalid."},
      {"signature all zero", [](Json& e) { e["signature"] = base64(std::string(64, '\0')); },
       "Manifest signature is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json envelope = envelope_for(MANIFEST);
    c.change(envelope);
    EXPECT_EQ(failure_of(MANIFEST, write_compact_json(envelope)), c.message);
  }
}

TEST_F(UpdateManifestTest, RefusesNonCanonicalSignatureBits) {
  // 64 bytes leave four unused bits in the last character before "=="; any of them set is a
  // second spelling of the same bytes.
  const std::string good = envelope_for(MANIFEST)["signature"];
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t value = ALPHABET.find(good[85]);
  for (std::size_t low = 1; low < 16; ++low) {
    std::string altered = good;
    altered[85] = ALPHABET[(value & ~std::size_t{15}) | low];
    SCOPED_TRACE(altered);
    Json envelope = envelope_for(MANIFEST);
    envelope["signature"] = altered;
    EXPECT_EQ(failure_of(MANIFEST, write_compact_json(envelope)),
              "Signature envelope signature is not canonical Base64.");
  }
}

TEST_F(UpdateManifestTest, RefusesMalformedEnvelopeBytes) {
  const std::string valid = write_compact_json(envelope_for(MANIFEST));
  const struct {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"trailing data", valid + "{}"},
      {"repeated key id", "{\"keyId\":\"other-key\"," + valid.substr(1)},
      {"repeated key nested", "{\"x\":{\"a\":1,\"a\":2}," + valid.substr(1)},
      {"invalid UTF-8", "{\"keyId\":\"\xC3\x28\"}"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"single quotes", "{'schemaVersion':1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(MANIFEST, c.envelope), "Signature envelope is malformed.");
  }
}

TEST_F(UpdateManifestTest, ChangedManifestFailsAtTheDigest) {
  const std::string envelope = write_compact_json(envelope_for(MANIFEST));
  for (std::size_t i = 0; i < MANIFEST.size(); i += 7) {
    std::string changed = MANIFEST;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    SCOPED_TRACE(i);
    EXPECT_EQ(failure_of(changed, envelope),
              "Manifest digest does not match the signature envelope.");
  }
  EXPECT_EQ(failure_of(MANIFEST + "\n", envelope),
            "Manifest digest does not match the signature envelope.");
}

TEST_F(UpdateManifestTest, RefusesMalformedManifestOnlyAfterItsSignatureHolds) {
  const struct {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"repeated key", R"({"version":"1.0.0","version":"2.0.0"})"},
      {"repeated nested key", R"({"files":[{"name":"a","name":"b"}]})"},
      {"invalid UTF-8", "{\"version\":\"\xFF\"}"},
      {"not JSON", "version=1.0.0"},
      {"trailing data", R"({"version":"1.0.0"} {})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.manifest, write_compact_json(envelope_for(c.manifest))),
              "Authenticated manifest JSON is malformed.");
    // Unsigned, the same bytes never reach the parser.
    Json envelope = envelope_for(c.manifest);
    envelope["signature"] = base64(other_key_.sign_raw(signature_message(c.manifest)));
    EXPECT_EQ(failure_of(c.manifest, write_compact_json(envelope)), "Manifest signature is invalid.");
    EXPECT_THROW(decode_manifest_json(c.manifest), ManifestSignatureError);
  }
  EXPECT_EQ(decode_manifest_json(MANIFEST), read_strict_json(MANIFEST));
}

TEST_F(UpdateManifestTest, PinnedKeyThatIsNotThirtyTwoBytesIsUntrusted) {
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"31 bytes", base64(std::string(31, 'k'))},
      {"33 bytes", base64(std::string(33, 'k'))},
      {"not base64", std::string(43, '*') + "="},
      {"unused bits set", public_key_.substr(0, 42) + "B="},
      {"empty", ""},
  };
  const std::string envelope = write_compact_json(envelope_for(MANIFEST));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PinnedKey> table = {{KEY_ID, c.stored}};
    try {
      verify_and_decode_manifest(MANIFEST, envelope, table);
      ADD_FAILURE() << "verification passed";
    } catch (const ManifestSignatureError& error) {
      EXPECT_STREQ(error.what(), "Manifest envelope names an untrusted signing key.");
    }
  }
}

TEST_F(UpdateManifestTest, BuildPinnedTableTrustsOnlyItsOwnKey) {
  ASSERT_EQ(PINNED_PUBLIC_KEYS.size(), 1u);
  EXPECT_EQ(PINNED_PUBLIC_KEYS[0].key_id, build_settings::UPDATE_KEY_ID);
  Json envelope = envelope_for(MANIFEST);
  const auto failure_with_default_table = [&] {
    try {
      verify_and_decode_manifest(MANIFEST, write_compact_json(envelope));
      return std::string();
    } catch (const ManifestSignatureError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(failure_with_default_table(), "Manifest envelope names an untrusted signing key.");
  // The build's key id with a signature from a key the build does not pin.
  envelope["keyId"] = std::string(PINNED_PUBLIC_KEYS[0].key_id);
  EXPECT_EQ(failure_with_default_table(), "Manifest signature is invalid.");
}

TEST(UpdateSigningKeyChecks, RecogniseCanonicalKeysAndKeyIds) {
  using namespace signing_key_checks;
  EXPECT_TRUE(is_canonical_key_text(build_settings::UPDATE_PUBLIC_KEY));
  EXPECT_TRUE(is_canonical_key_text(std::string(43, 'A') + "="));
  EXPECT_FALSE(is_canonical_key_text(std::string(42, 'A') + "B="));
  EXPECT_FALSE(is_canonical_key_text(std::string(44, 'A')));
  EXPECT_FALSE(is_canonical_key_text(std::string(42, 'A') + "=="));
  EXPECT_TRUE(is_valid_key_id("quorvan-internal-2026-01"));
  EXPECT_TRUE(is_valid_key_id(std::string(64, '9')));
  EXPECT_FALSE(is_valid_key_id(std::string(65, '9')));
  EXPECT_FALSE(is_valid_key_id("_key"));
  EXPECT_FALSE(is_valid_key_id(""));
}

// The signing tool is a command of the Linux build machine; the Windows build verifies only.
#ifndef _WIN32
// Runs a program with arguments, its standard output into `stdout_path` (or discarded), and
// returns its exit status.
int run_program(const std::vector<std::string>& arguments, const std::string& stdout_path = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ManifestSignToolTest : public UpdateManifestTest {
 protected:
  const std::string tool_ = std::string(QUORVAN_BINARY_DIR) + "/tools/manifest-sign";
  TempDir dir_;
};

TEST_F(ManifestSignToolTest, SignsAManifestThatTheVerifierAccepts) {
  ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  const auto key_file = dir_.path() / "signing.pem";
  key_.write_pem(key_file);
  const auto manifest_file = dir_.write("downloads.json", MANIFEST);
  const auto envelope_file = dir_.path() / "downloads.json.ed25519";
  ASSERT_EQ(run_program({tool_, "--private-key", key_file, "--manifest", manifest_file, "--key-id",
                         KEY_ID, "--output", envelope_file}),
            0);
  const std::string envelope = read_file_capped(envelope_file, 16384);
  EXPECT_EQ(verify(MANIFEST, envelope), read_strict_json(MANIFEST));
  const Json fields = read_strict_json(envelope);
  EXPECT_EQ(fields["keyId"], KEY_ID);
  EXPECT_EQ(fields["manifestSha256"], manifest_sha256_hex(MANIFEST));

  // The public half is printed for the build setting.
  const auto public_file = dir_.path() / "public.txt";
  ASSERT_EQ(run_program({tool_, "--private-key", key_file, "--print-public-key"}, public_file), 0);
  EXPECT_EQ(read_file_capped(public_file, 1024), public_key_ + "\n");
}

TEST_F(ManifestSignToolTest, RefusesBadInputWithoutWritingAnEnvelope) {
  ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  const auto key_file = dir_.path() / "signing.pem";
  key_.write_pem(key_file);
  const auto manifest_file = dir_.write("downloads.json", MANIFEST);
  const auto repeated_file = dir_.write("repeated.json", R"({"a":1,"a":2})");
  const auto not_a_key = dir_.write("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  const auto output = dir_.path() / "envelope";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {"no arguments", {}, 2},
      {"missing manifest", {"--private-key", key_file}, 2},
      {"unknown option", {"--private-key", key_file, "--manifest", manifest_file, "--sign"}, 2},
      {"key file absent", {"--private-key", dir_.path() / "absent.pem", "--manifest", manifest_file}, 1},
      {"not a key", {"--private-key", not_a_key, "--manifest", manifest_file}, 1},
      {"manifest with repeated key", {"--private-key", key_file, "--manifest", repeated_file}, 1},
      {"bad key id", {"--private-key", key_file, "--manifest", manifest_file, "--key-id", "-x"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {tool_};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    if (c.status == 1) {
      arguments.push_back("--output");
      arguments.push_back(output);
    }
    EXPECT_EQ(run_program(arguments), c.status);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

#endif

}  // namespace
}  // namespace quorvan
