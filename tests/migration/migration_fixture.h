/*
 * Builds legacy documents in memory and inspects directory trees on disk. The document builders
 * return a new value on each call, so a test can edit its copy freely. A tree record is a plain
 * map, so one taken before a migration and one taken after it can be compared directly.
 */
#pragma once

// Legacy trees for the migration tests: valid legacy documents, a record of the legacy files
// to prove they stay untouched, and a search for leftover temporaries.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/migration/migration_review.h"
#include "core/strict_json.h"
#include "platform/safe_file.h"
#include "support/temp_dir.h"

namespace quorvan {

// GoogleTest finds this through argument-dependent lookup, which is why it sits in quorvan and not
// in migration_test. Failed expectations then show filename and code instead of raw bytes.
inline void PrintTo(const MigrationIssue& issue, std::ostream* out) {
  *out << issue.filename << ":" << issue.code;
}

}  // namespace quorvan

namespace quorvan::migration_test {

namespace fs = std::filesystem;

// Pasted unescaped into the JSON texts below, so it must not contain quotes or backslashes.
inline const std::string ORIGIN = "https://machine-center.example.test";

// Binary mode keeps Windows from translating line endings, so the bytes compare exactly. A file
// that cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Json read_json(const fs::path& path) { return read_strict_json(slurp(path)); }

inline Json legacy_service_config() {
  return Json::parse(R"({"enabled": true, "run_on_start": true, "repeat_interval_seconds": 3600,
    "jobs": [{"printer_ip": "192.168.1.50", "vendor": "Ricoh", "scan_password": "pw",
              "shell": "rm -rf /", "scan_username": "scan"}]})");
}

inline Json legacy_counter_target() {
  return Json::parse(R"({"model": "IM C3000", "enabled": true, "printer_ip": "192.168.4.20",
    "machine_code": "M-1", "serial_number": "S1", "snmp_community": "public",
    "machine_center_api_key": "key", "machine_center_base_url": ")" + ORIGIN + R"(",
    "machine_center_password": "secret", "machine_center_username": "user"})");
}

// The counters add up, 200 + 1000 = 1200. Tests rely on reporting being true here to see it turned
// off.
inline Json legacy_counter_status() {
  return Json::parse(R"({"message": "Counters reported.", "reporting": true,
    "reading_at": "2024-05-01T10:00:00+00:00", "result_code": "success",
    "last_attempt_at": "2024-05-01T10:00:00+00:00", "last_success_at": "2024-05-01T10:00:00+00:00",
    "latest_counters": {"total": 1200, "color": 200, "black_and_white": 1000},
    "last_automatic_attempt_date": "2024-05-01"})");
}

// Metadata and address_book are filled on purpose: with empty values a test could not tell whether
// the sanitizer cleared them.
inline Json legacy_machine_profile() {
  return Json::parse(R"({"schema_version": 1, "machine_code": "M-1", "customer_name": "Kontor Nord",
    "machine_model": "IM C3000", "serial_number": "S1", "ip_address": "192.168.4.20",
    "location": "Floor 2", "vendor": "Ricoh", "metadata": {"a": 1},
    "fetched_at": "2024-05-01T10:00:00+00:00", "backend_base_url": ")" + ORIGIN + R"(",
    "printer_id": "P-7", "expires_at": "", "address_book": {"local_path": "C:/x.csv"}})");
}

// Every entry below root with its type, content (files) or target (links) and status times.
inline std::map<std::string, std::string> record_tree(const fs::path& root) {
  std::map<std::string, std::string> record;
  // Looks at the root itself without following a link. A missing root yields an empty record, as
  // does an empty directory.
  if (!fs::exists(fs::symlink_status(root))) return record;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
#ifdef _WIN32
    // Type, rights, links and last write: what the standard library reads of a Windows file.
    std::error_code ignored;
    // Describes a link itself, not what it points to.
    fs::file_status status = fs::symlink_status(it->path());
    std::string text = std::to_string(static_cast<int>(status.type())) + "/" +
                       std::to_string(static_cast<unsigned>(status.permissions())) + "/" +
                       (fs::is_regular_file(status) ? std::to_string(fs::hard_link_count(it->path(), ignored)) : "") +
                       "/" + std::to_string(fs::last_write_time(it->path(), ignored).time_since_epoch().count()) + "/";
#else
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    // The mode holds both file type and permission bits. Change time is included because a rewrite
    // that puts the old modification time back still moves it.
    std::string text = std::to_string(info.st_mode) + "/" + std::to_string(info.st_nlink) + "/" +
                       std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "/" +
                       std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + "/";
#endif
    // The link test must come first, since is_regular_file follows links and would record the
    // target's content for a link to a file. Directories add nothing here.
    if (it->is_symlink()) text += fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) text += slurp(it->path());
    record[fs::relative(it->path(), root).string()] = text;
  }
  return record;
}

// Matches the suffix anywhere in the name, so a temporary with more text after it is found too,
// and so are directories. A missing root counts as having no leftovers; without the check the
// iterator would throw.
inline std::vector<std::string> leftover_temporaries(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().find(MIGRATION_TEMPORARY_SUFFIX) != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

}  // namespace quorvan::migration_test
