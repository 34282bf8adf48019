/*
 * Exercises the store that takes an authenticated MSI package in pieces, checks its size and
 * digest, publishes it under its canonical name and records the operation in
 * prepared-operations.json. The fixture gives the store a temporary directory, a test signing key
 * and a fixed clock, which makes the expiry predictable. Failures are compared by their
 * UpdateError text, and the tests then look at what is left in the staging directory. Other tests
 * recheck a file that is already published, by path, type, link count, size and digest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/updates/prepared_update_store.h"
#include "core/updates/update_manifest.h"
#include "signed_release.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

// The candidates below are versions 1.5.0 and 1.6.0, both newer than this one.
const ProductVersion INSTALLED = ProductVersion::parse("1.4.0");
const std::string PACKAGE = "MSI package bytes: 0123456789abcdefghijklmnopqrstuvwxyz";

// A fixed wall clock: 2026-12-14T08:00:00Z.
std::chrono::system_clock::time_point fixed_now() {
  // These are 20801 whole days since 1970 plus 28800 seconds, which is 08:00. The expected expiry
  // lies exactly 24 hours later.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797235200));
}

// Size and digest in the manifest are computed from the given bytes, so the candidate matches this
// package and no other. Tests provoke a mismatch by streaming different bytes against it.
AuthenticatedMsiCandidate candidate_for(const std::string& package, const char* version = "1.5.0") {
  return parse_authenticated_msi_candidate(
      release_manifest(installer_record(ProductVersion::parse(version), package.size(), upper_sha256(package))),
      INSTALLED);
}

// Pieces handed over in order; counts how many were taken.
struct PieceList {
  std::vector<std::string> pieces;
  std::size_t taken = 0;
  MsiPieceSource source() {
    // The source refers to this list, so the list must outlive it and stay where it is.
    return [this](const MsiPieceConsumer& consume) {
      for (const auto& piece : pieces) {
        // Counted before the hand-over, so a piece that makes the consumer throw is included.
        ++taken;
        consume(piece);
      }
    };
  }
};

// The last piece may be shorter: the 55 bytes of PACKAGE in tens give five full pieces and one of
// 5 bytes. The size must not be 0, or the loop would never advance.
PieceList split(const std::string& bytes, std::size_t size) {
  PieceList list;
  for (std::size_t at = 0; at < bytes.size(); at += size) list.pieces.push_back(bytes.substr(at, size));
  return list;
}

// Sorted because directory iteration has no fixed order. Names with a leading dot are listed too,
// so leftover temporaries show up.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty, so a match with non-empty text also proves that the
// file is there.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order of the members matters: root, store and bindings are initialised from dir and key,
// which must come first. The staging directory is not created here, so a successful staging also
// shows that the store creates it.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestSigningKey key;
  std::filesystem::path root = dir.path() / "InstallerStaging";
  PreparedUpdateStore store{root, key.keys(), fixed_now};
  UpdateBindings bindings{key.key_id(), upper_sha256("envelope"), upper_sha256("signature"), upper_sha256("manifest")};

  // Returns "staged" on success and the error text otherwise. The pieces come by reference so that
  // a test can see afterwards how many were taken.
  std::string failure_of(const AuthenticatedMsiCandidate& candidate, PieceList& pieces) {
    try {
      store.stage_verified_chunks(candidate, pieces.source(), bindings);
      return "staged";
    } catch (const UpdateError& error) {
      return error.what();
    }
  }
};

TEST_F(StoreTest, StagesPublishesAndRecords) {
  AuthenticatedMsiCandidate candidate = candidate_for(PACKAGE);
  PieceList pieces = split(PACKAGE, 10);
  PreparedUpdate prepared = store.stage_verified_chunks(candidate, pieces.source(), bindings);

  std::filesystem::path staged = root / "Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi";
  EXPECT_EQ(read(staged), PACKAGE);
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  // A single link shows that no temporary name still points to the published file, and the mode
  // keeps it to its owner.
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"Quorvan_AI_Deskwright_Setup_1.5.0_x64.msi",
                                                      "prepared-operations.json"}));

  // The id has 32 hex digits plus the terminator: 16 zeros, then the inode padded to 16 digits.
  // Inode 255 gives thirty zeros followed by ff.
  char file_id[33];
  std::snprintf(file_id, sizeof file_id, "%016x%016llx", 0u, static_cast<unsigned long long>(info.st_ino));
  Json payload = prepared_update_payload(prepared);
  EXPECT_EQ(payload["result_code"], "prepared");
  EXPECT_EQ(payload["message"], "Authenticated internal update prepared.");
  EXPECT_EQ(payload["operation_id"], prepared.operation_id.text());
  EXPECT_EQ(payload["key_id"], key.key_id());
  EXPECT_EQ(payload["envelope_sha256"], bindings.envelope_sha256);
  EXPECT_EQ(payload["signature_sha256"], bindings.signature_sha256);
  EXPECT_EQ(payload["manifest_sha256"], bindings.manifest_sha256);
  EXPECT_EQ(payload["msi_sha256"], upper_sha256(PACKAGE));
  EXPECT_EQ(payload["size_bytes"], PACKAGE.size());
  EXPECT_EQ(payload["version"], "1.5.0");
  // The payload shows the product code in braces and upper case, while the record further down
  // keeps the plain form.
  EXPECT_EQ(payload["product_code"], braced_upper_guid(msi_product_code(ProductVersion::parse("1.5.0"))));
  EXPECT_EQ(payload["volume_serial"], static_cast<std::uint64_t>(info.st_dev));
  EXPECT_EQ(payload["file_id"], std::string(file_id));
  EXPECT_EQ(payload["expires_at"], "2026-12-15T08:00:00+00:00");
  // The store reports the resolved root, which may differ from the given one when the temporary
  // directory is reached through a link.
  EXPECT_EQ(payload["protected_path"], (std::filesystem::canonical(root) / candidate.file_name).string());
  // All 15 members are checked above, so an added one fails here.
  EXPECT_EQ(payload.size(), 15u);

  std::string record_text = read(root / "prepared-operations.json");
  // The record ends with a line feed, which is cut off before the strict parse and checked on its
  // own below.
  Json record = read_strict_json(record_text.substr(0, record_text.size() - 1));
  EXPECT_EQ(record_text.back(), '\n');
  EXPECT_EQ(record_text.find(' '), std::string::npos) << "compact";
  ASSERT_TRUE(record.contains(prepared.operation_id.text()));
  const Json& operation = record[prepared.operation_id.text()];
  std::vector<std::string> keys;
  for (const auto& [k, v] : operation.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"envelopeSha256", "expiresAt", "fileId", "fileName", "keyId",
                                            "manifestSha256", "operationId", "productCode", "protectedPath",
                                            "sha256", "signatureSha256", "sizeBytes", "upgradeCode", "version",
                                            "volumeSerial"}));
  EXPECT_EQ(operation["productCode"], msi_product_code(ProductVersion::parse("1.5.0")));
  EXPECT_EQ(operation["upgradeCode"], MSI_UPGRADE_CODE);
  EXPECT_EQ(operation["fileId"], std::string(file_id));
  EXPECT_EQ(operation["expiresAt"], "2026-12-15T08:00:00+00:00");
}

TEST_F(StoreTest, StreamFailuresLeaveNothingBehind) {
  AuthenticatedMsiCandidate candidate = candidate_for(PACKAGE);
  // In pieces of one byte the 56th exceeds the expected 55, so the source must be stopped there
  // and the extra piece after it stays untouched.
  PieceList too_long = split(PACKAGE + "!", 1);
  too_long.pieces.push_back("never taken");
  PieceList too_short = split(PACKAGE.substr(1), 7);
  std::string altered = PACKAGE;
  // The length stays the same, so only the digest can reveal the change.
  altered[3] = '#';
  PieceList other_bytes = split(altered, 7);
  PieceList empty_piece = split(PACKAGE, 7);
  // The bytes still add up to the right package; the empty piece is refused for itself.
  empty_piece.pieces.insert(empty_piece.pieces.begin() + 1, "");

  EXPECT_EQ(failure_of(candidate, too_long), "Staged MSI response exceeds its expected size.");
  EXPECT_EQ(too_long.taken, PACKAGE.size() + 1) << "stops at the byte beyond the size";
  EXPECT_EQ(failure_of(candidate, too_short), "Staged MSI response does not match authenticated metadata.");
  EXPECT_EQ(failure_of(candidate, other_bytes), "Staged MSI response does not match authenticated metadata.");
  EXPECT_EQ(failure_of(candidate, empty_piece), "Staged MSI response contains an invalid chunk.");
  // Listing a missing directory would throw, so the staging root exists here and holds neither a
  // package nor a temporary.
  EXPECT_TRUE(names_in(root).empty());

  // Here the source itself fails after some bytes were written, and the partial file must go in
  // this case too.
  MsiPieceSource broken = [](const MsiPieceConsumer& consume) {
    consume("MSI");
    throw UpdateError("Unable to fetch authenticated MSI.");
  };
  EXPECT_THROW(store.stage_verified_chunks(candidate, broken, bindings), UpdateError);
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(StoreTest, SecondPreparationKeepsTheFirst) {
  AuthenticatedMsiCandidate candidate = candidate_for(PACKAGE);
  PieceList first = split(PACKAGE, 16);
  PreparedUpdate prepared = store.stage_verified_chunks(candidate, first.source(), bindings);
  std::string record_before = read(root / "prepared-operations.json");

  PieceList second = split(PACKAGE, 16);
  // The file name is derived from the version, so preparing 1.5.0 again meets the published file,
  // which is kept and not replaced.
  EXPECT_EQ(failure_of(candidate, second), "A staged MSI with the same canonical name already exists.");
  EXPECT_EQ(read(prepared.protected_path), PACKAGE);
  EXPECT_EQ(read(root / "prepared-operations.json"), record_before);
  EXPECT_EQ(names_in(root).size(), 2u) << "no temporary left";

  // Another version has another file name, so it is published beside the first, and the record
  // grows to two operations keyed by their ids.
  std::string newer = PACKAGE + " (1.6.0)";
  PieceList third = split(newer, 16);
  PreparedUpdate later = store.stage_verified_chunks(candidate_for(newer, "1.6.0"), third.source(), bindings);
  std::string record_text = read(root / "prepared-operations.json");
  Json record = read_strict_json(record_text.substr(0, record_text.size() - 1));
  EXPECT_EQ(record.size(), 2u);
  EXPECT_TRUE(record.contains(prepared.operation_id.text()));
  EXPECT_TRUE(record.contains(later.operation_id.text()));
}

TEST_F(StoreTest, RecordFileFailures) {
  AuthenticatedMsiCandidate candidate = candidate_for(PACKAGE);
  std::filesystem::create_directories(root);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  } cases[] = {
      {"record not JSON", [&] { std::ofstream(root / "prepared-operations.json") << "{oops"; },
       "Prepared update record is malformed."},
      {"record a list", [&] { std::ofstream(root / "prepared-operations.json") << "[]"; },
       "Prepared update record is malformed."},
      {"record repeats a key", [&] { std::ofstream(root / "prepared-operations.json") << R"({"a":1,"a":2})"; },
       "Prepared update record is malformed."},
      {"leftover temporary record",
       [&] { std::ofstream(root / ".prepared-operations.json.partial") << "{}"; },
       "Prepared update record could not be persisted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package of the previous row stays published, so without an empty root the next row would
    // fail on its name and never reach the record.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    c.prepare();
    PieceList pieces = split(PACKAGE, 16);
    EXPECT_EQ(failure_of(candidate, pieces), c.expected);
    // The package stays published without a record; the next preparation reports it.
    EXPECT_EQ(read(root / candidate.file_name), PACKAGE);
  }
}

TEST_F(StoreTest, RecheckOfThePublishedFile) {
  AuthenticatedMsiCandidate candidate = candidate_for(PACKAGE);
  std::filesystem::create_directories(root);
  std::filesystem::path staged = root / candidate.file_name;
  auto outcome = [&](const std::filesystem::path& path, const UpdateBindings& b) -> std::string {
    try {
      store.record_verified_file(path, candidate, b);
      return "recorded";
    } catch (const UpdateError& error) {
      return error.what();
    }
  };
  // The path is the right one, but nothing has been written there yet.
  EXPECT_EQ(outcome(staged, bindings), "Prepared MSI file is unavailable.");
  std::ofstream(staged, std::ios::binary) << PACKAGE;
  EXPECT_EQ(outcome(staged, bindings), "recorded");
  // The right file name in another directory and another name in the right directory are both
  // refused: the path must be exactly the candidate's place.
  EXPECT_EQ(outcome(dir.path() / candidate.file_name, bindings), "Prepared MSI path is outside its protected staging root.");
  EXPECT_EQ(outcome(root / "other.msi", bindings), "Prepared MSI path is outside its protected staging root.");

  UpdateBindings unpinned = bindings;
  unpinned.key_id = "quorvan-other-key";
  UpdateBindings lower = bindings;
  // The digests are expected in upper case, so one small letter makes the binding invalid even
  // though it is still a hex digit.
  lower.signature_sha256[0] = 'a';
  EXPECT_EQ(outcome(staged, unpinned), "Prepared update cryptographic bindings are invalid.");
  EXPECT_EQ(outcome(staged, lower), "Prepared update cryptographic bindings are invalid.");

  std::string altered = PACKAGE;
  // One byte is exchanged and the size kept, so the check gets as far as the digest.
  altered.back() = '?';
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << altered;
  EXPECT_EQ(outcome(staged, bindings), "Prepared MSI file digest changed.");
  // The right bytes are restored, so the next refusal can only come from the second link.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << PACKAGE;

  std::filesystem::create_hard_link(staged, dir.path() / "second-name");
  EXPECT_EQ(outcome(staged, bindings), "Prepared MSI file properties are invalid.");
  std::filesystem::remove(dir.path() / "second-name");

  // At 56 bytes the file is refused by its size, before its digest matters.
  std::ofstream(staged, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(outcome(staged, bindings), "Prepared MSI file properties are invalid.");

  std::filesystem::remove(staged);
  // The link is dangling at first; the next line puts the right bytes behind it, so the content
  // would pass and only the link stands in the way.
  std::filesystem::create_symlink(dir.path() / "second-name", staged);
  std::ofstream(dir.path() / "second-name", std::ios::binary) << PACKAGE;
  EXPECT_EQ(outcome(staged, bindings), "Prepared MSI file is unavailable.") << "a link is never followed";
}

TEST_F(StoreTest, StagingRootThatCannotBeCreated) {
  // A regular file as parent makes the creation fail even for root, whom permission bits would not
  // stop.
  std::ofstream(dir.path() / "blocker") << "file";
  PreparedUpdateStore blocked(dir.path() / "blocker" / "InstallerStaging", key.keys(), fixed_now);
  PieceList pieces = split(PACKAGE, 16);
  try {
    blocked.stage_verified_chunks(candidate_for(PACKAGE), pieces.source(), bindings);
    FAIL() << "staging did not fail";
  } catch (const UpdateError& error) {
    EXPECT_STREQ(error.what(), "Authenticated MSI staging failed.");
  }
  // The directory is prepared before the source is asked, so a failure there costs no download.
  EXPECT_EQ(pieces.taken, 0u);
}

}  // namespace
}  // namespace quorvan
