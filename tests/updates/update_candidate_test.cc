#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/updates/update_candidate.h"
#include "signed_release.h"

namespace quorvan {
namespace {

const ProductVersion INSTALLED = ProductVersion::parse("1.4.0");
const ProductVersion OFFERED = ProductVersion::parse("1.5.0");
const std::string DIGEST = upper_sha256("package");

std::string outcome(const Json& manifest) {
  try {
    AuthenticatedMsiCandidate candidate = parse_authenticated_msi_candidate(manifest, INSTALLED);
    return "ok " + candidate.file_name;
  } catch (const UpdateError& error) {
    return error.what();
  }
}

TEST(UpdateCandidate, SelectsTheManagedRecord) {
  AuthenticatedMsiCandidate candidate =
      parse_authenticated_msi_candidate(release_manifest(installer_record(OFFERED, 7, DIGEST)), INSTALLED);
  EXPECT_EQ(candidate.version, OFFERED);
  EXPECT_EQ(candidate.file_name, "Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi");
  EXPECT_EQ(candidate.size_bytes, 7u);
  EXPECT_EQ(candidate.sha256, DIGEST);
  EXPECT_FALSE(candidate.is_signed);
  EXPECT_EQ(candidate.product_code.text(), msi_product_code(OFFERED));
  EXPECT_EQ(candidate.upgrade_code.text(), MSI_UPGRADE_CODE);
}

TEST(UpdateCandidate, EveryRecordRule) {
  const std::string ok = "ok Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi";
  const std::string metadata = "Authenticated update manifest has invalid metadata.";
  const std::string not_one = "Authenticated update manifest must contain exactly one managed MSI.";
  const std::string msi_metadata = "Authenticated update manifest has invalid MSI metadata.";
  const std::string identity = "Authenticated update manifest has invalid MSI identity.";
  auto with = [](std::function<void(Json&)> change) {
    Json record = installer_record(OFFERED, 7, DIGEST);
    change(record);
    return release_manifest(record);
  };
  struct Case {
    const char* name;
    Json manifest;
    std::string expected;
  } cases[] = {
      {"valid", with([](Json&) {}), ok},
      {"braced upper-case product code", with([](Json& r) { r["productCode"] = braced_upper_guid(msi_product_code(OFFERED)); }), ok},
      {"plain upgrade code", with([](Json& r) { r["upgradeCode"] = "3F9C2A718D4E4B6A9E15C07D2B48A6F3"; }), ok},
      {"largest size", with([](Json& r) { r["sizeBytes"] = 4294967296ull; }), ok},
      {"not an object", Json::array(), metadata},
      {"no downloads", Json{{"x", 1}}, metadata},
      {"downloads not a list", Json{{"downloads", Json::object()}}, metadata},
      {"no managed record", Json{{"downloads", Json::array({{{"artifactId", "other"}}})}}, not_one},
      {"two managed records",
       Json{{"downloads", Json::array({installer_record(OFFERED, 7, DIGEST), installer_record(OFFERED, 7, DIGEST)})}},
       not_one},
      {"twelfth key", with([](Json& r) { r["extra"] = 1; }), msi_metadata},
      {"missing key", with([](Json& r) { r.erase("contentType"); }), msi_metadata},
      {"version not text", with([](Json& r) { r["version"] = 15; }), identity},
      {"version malformed", with([](Json& r) { r["version"] = "1.5"; }), identity},
      {"product code not a GUID", with([](Json& r) { r["productCode"] = "not-a-guid"; }), identity},
      {"upgrade code not text", with([](Json& r) { r["upgradeCode"] = nullptr; }), identity},
      {"same version as installed",
       release_manifest(installer_record(INSTALLED, 7, DIGEST)), msi_metadata},
      {"older version", release_manifest(installer_record(ProductVersion::parse("1.3.9"), 7, DIGEST)), msi_metadata},
      {"other file name", with([](Json& r) { r["fileName"] = "Quorvan_AI_Deskwright_Setup_1.5.0_x64.exe"; }), msi_metadata},
      {"signed true", with([](Json& r) { r["signed"] = true; }), msi_metadata},
      {"signed as text", with([](Json& r) { r["signed"] = "false"; }), msi_metadata},
      {"lower-case digest", with([](Json& r) { r["sha256"] = upper_sha256("package").substr(0, 63) + "a"; }), msi_metadata},
      {"short digest", with([](Json& r) { r["sha256"] = DIGEST.substr(1); }), msi_metadata},
      {"size zero", with([](Json& r) { r["sizeBytes"] = 0; }), msi_metadata},
      {"size above 4 GiB", with([](Json& r) { r["sizeBytes"] = 4294967297ull; }), msi_metadata},
      {"size negative", with([](Json& r) { r["sizeBytes"] = -7; }), msi_metadata},
      {"size as fraction", with([](Json& r) { r["sizeBytes"] = 7.0; }), msi_metadata},
      {"size as boolean", with([](Json& r) { r["sizeBytes"] = true; }), msi_metadata},
      {"other architecture", with([](Json& r) { r["architecture"] = "arm64"; }), msi_metadata},
      {"other product", with([](Json& r) { r["productName"] = "Quorvan"; }), msi_metadata},
      {"other content type", with([](Json& r) { r["contentType"] = "application/octet-stream"; }), msi_metadata},
      {"product code of another version", with([](Json& r) { r["productCode"] = msi_product_code(INSTALLED); }), msi_metadata},
      {"other upgrade code", with([](Json& r) { r["upgradeCode"] = msi_product_code(OFFERED); }), msi_metadata},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.manifest), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvan
