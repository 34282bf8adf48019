/*
 * Runs update preparation from download to staged package against a local HTTPS origin. Each test
 * builds a Release signed with the fixture's key, publishes it through UpdateOriginServer and
 * prepares it with an UpdateSource holding the matching keys and, unless the case withholds it,
 * the server's certificate. The first test checks the reported hashes, the request order and the
 * staged files. The second changes one answer or expectation at a time and checks the error, how
 * far the requests got and that staging holds nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/updates/update_preparation.h"
#include "signed_release.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "update_origin_server.h"

namespace quorvan {
namespace {

constexpr const char* ORIGIN_ADDRESS = "192.168.77.50";
const ProductVersion INSTALLED = ProductVersion::parse("1.4.0");
const std::string PACKAGE_PATH = "/download/Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi";

// Numbered pieces make lost or reordered data show up in a comparison. The loop stops at the first
// size of 200000 or more: pieces 0 to 10555 give 200010 bytes, the same for each Release.
std::string package_bytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 200000; ++i) bytes += "package piece " + std::to_string(i) + "\n";
  return bytes;
}

// A signed release for 1.5.0 served by the origin.
struct Release {
  std::string package = package_bytes();
  std::string manifest;
  std::string envelope;
  // The order matters: the package is filled by its member initializer, the manifest then records
  // its size and hash, and the envelope signs those exact manifest bytes.
  Release(const TestSigningKey& key) {
    manifest = write_compact_json(
        release_manifest(installer_record(ProductVersion::parse("1.5.0"), package.size(), upper_sha256(package))));
    envelope = key.envelope_for(manifest);
  }
  void serve(UpdateOriginServer& server) const {
    server.set("/downloads.json", {200, manifest});
    server.set("/downloads.json.ed25519", {200, envelope});
    server.set(PACKAGE_PATH, {200, package});
  }
};

// A missing directory counts as empty, so callers need not know whether staging was created.
// Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(directory)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PreparationTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestSigningKey key;
  // Built from dir, so it must stay declared after it. Only the path is set here; the directory is
  // not created.
  std::filesystem::path staging = dir.path() / "InstallerStaging";

  UpdateSource source_for(const UpdateOriginServer& server, bool trusted = true) {
    UpdateSource source;
    // The lambda holds its own copy of the origin string and does not refer back to the server.
    source.origin = [origin = server.origin()] { return origin; };
    // Without this bundle nothing vouches for the self-signed certificate, so the very first fetch
    // fails.
    if (trusted) source.ca_bundle = server.ca_bundle();
    source.keys = key.keys();
    return source;
  }

  // Gives "prepared 1.5.0" on success or the error's message, so one string comparison covers
  // both. Exceptions other than UpdateError escape and fail the test.
  std::string prepare(const UpdateSource& source, const std::string& expected = "1.5.0") {
    try {
      Json result = prepare_internal_update_from_network(expected, INSTALLED, staging, source, Deadline::after(20));
      return "prepared " + result["version"].get<std::string>();
    } catch (const UpdateError& error) {
      return error.what();
    }
  }
};

TEST_F(PreparationTest, PreparesFromTheOriginOnce) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.50/24");
  UpdateOriginServer server(ORIGIN_ADDRESS, dir.path());
  Release release(key);
  release.serve(server);

  Json result = prepare_internal_update_from_network("1.5.0", INSTALLED, staging, source_for(server), Deadline::after(20));
  EXPECT_EQ(result["result_code"], "prepared");
  EXPECT_EQ(result["msi_sha256"], upper_sha256(release.package));
  EXPECT_EQ(result["manifest_sha256"], upper_sha256(release.manifest));
  EXPECT_EQ(result["envelope_sha256"], upper_sha256(release.envelope));
  Json envelope = read_strict_json(release.envelope);
  // This hash covers the signature text as it stands in the envelope, not decoded signature bytes.
  EXPECT_EQ(result["signature_sha256"], upper_sha256(envelope["signature"].get<std::string>()));
  EXPECT_EQ(result["key_id"], key.key_id());
  std::filesystem::path staged = result["protected_path"].get<std::string>();
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), release.package);
  // Comparing the whole list also catches a repeated request and a package fetched before its
  // manifest and envelope.
  EXPECT_EQ(server.requested(), (std::vector<std::string>{"/downloads.json", "/downloads.json.ed25519", PACKAGE_PATH}));

  // The second run meets the package staged by the first and must refuse, leaving the directory as
  // it was.
  EXPECT_EQ(prepare(source_for(server)), "A staged MSI with the same canonical name already exists.");
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi",
                                                         "prepared-operations.json"}));
}

TEST_F(PreparationTest, FailuresOfTheOrigin) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.50/24");
  // The manifest records 200010 package bytes. One extra byte makes 200011 and is refused as too
  // long, while 200009 gets the metadata mismatch message instead. The manifest of 1048577 bytes
  // is one over 1 MiB, and the envelope of 16385 is one over 16 KiB. A space added to the manifest
  // leaves it valid JSON, so it is the signature check that must notice. The package redirect
  // points back to the same address and is still refused.
  struct Case {
    const char* name;
    std::function<void(UpdateOriginServer&, const Release&)> change;
    std::string expected;
    // False means that preparation must fail before it asks for the package at all.
    bool package_requested;
    bool trusted = true;
    std::string expected_version = "1.5.0";
  } cases[] = {
      {"package one byte too long",
       [](auto& s, const auto& r) { s.set(PACKAGE_PATH, {200, r.package, "", 1}); },
       "Staged MSI response exceeds its expected size.", true},
      {"package one byte short",
       [](auto& s, const auto& r) { s.set(PACKAGE_PATH, {200, r.package.substr(1)}); },
       "Staged MSI response does not match authenticated metadata.", true},
      {"package far too long",
       [](auto& s, const auto& r) { s.set(PACKAGE_PATH, {200, r.package, "", 100000}); },
       "Staged MSI response exceeds its expected size.", true},
      {"package missing", [](auto& s, const auto&) { s.set(PACKAGE_PATH, {404, ""}); },
       "Unable to fetch authenticated MSI.", true},
      {"package redirected",
       [](auto& s, const auto&) { s.set(PACKAGE_PATH, {302, "", "https://192.168.77.50/elsewhere.msi"}); },
       "Authenticated MSI request was redirected.", true},
      {"manifest redirected",
       [](auto& s, const auto&) { s.set("/downloads.json", {302, "", "/other.json"}); },
       "Update manifest request was redirected.", false},
      {"manifest missing", [](auto& s, const auto&) { s.set("/downloads.json", {404, ""}); },
       "Unable to fetch update manifest.", false},
      {"envelope missing", [](auto& s, const auto&) { s.set("/downloads.json.ed25519", {500, ""}); },
       "Unable to fetch update manifest.", false},
      {"manifest over its cap",
       [](auto& s, const auto&) { s.set("/downloads.json", {200, std::string(1048577, ' ')}); },
       "Update manifest response exceeds its size limit.", false},
      {"envelope over its cap",
       [](auto& s, const auto&) { s.set("/downloads.json.ed25519", {200, std::string(16385, ' ')}); },
       "Update manifest response exceeds its size limit.", false},
      {"manifest changed after signing",
       [](auto& s, const auto& r) { s.set("/downloads.json", {200, r.manifest + " "}); },
       "Update manifest authentication failed.", false},
      {"untrusted certificate", [](auto&, const auto&) {}, "Unable to fetch update manifest.", false, false},
      {"client expects another version", [](auto&, const auto&) {},
       "Authenticated update version differs from the requested version.", false, true, "1.4.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A package left from an earlier case would bring the "already exists" error in place of the
    // expected one.
    std::filesystem::remove_all(staging);
    // A new server for each case starts with an empty request log and overwrites the certificate
    // file. The previous one has gone out of scope by now, which frees the port.
    UpdateOriginServer server(ORIGIN_ADDRESS, dir.path());
    Release release(key);
    release.serve(server);
    // Runs after serve() because set() replaces the earlier answer for the same path.
    c.change(server, release);
    EXPECT_EQ(prepare(source_for(server, c.trusted), c.expected_version), c.expected);
    auto requested = server.requested();
    EXPECT_EQ(std::find(requested.begin(), requested.end(), PACKAGE_PATH) != requested.end(), c.package_requested);
    EXPECT_TRUE(names_in(staging).empty()) << "nothing staged, no temporary left";
  }
}

}  // namespace
}  // namespace quorvan
