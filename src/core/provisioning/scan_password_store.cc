/*
 * Keeps one password in a small JSON file and decides which password a job uses. Every read goes
 * through read_password, which tells a missing file from one with unusable content; load treats
 * both as no password, while load_or_create picks its write mode by the difference. A file that
 * fails the ownership, mode or type checks raises an error and is never replaced. All store
 * objects in the process share one mutex.
 */
#include "core/provisioning/scan_password_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/provisioning/scan_setup.h"
#include "core/runtime_paths.h"
#include "core/strict_json.h"
#include "platform/atomic_file.h"

namespace quorvan {
namespace fs = std::filesystem;

namespace {

constexpr const char* MEMBER = "scan_password";
constexpr const char* UNREADABLE = "Scan password file cannot be read.";

// Held across the whole read-then-write in load_or_create, so two threads cannot both find no file
// and go on with different passwords.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file without following a link; nullopt when it is missing, "" when its content is
// unusable.
std::optional<std::string> read_password(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_CLOEXEC keeps
  // the descriptor out of programs started later.
  FileDescriptor opened{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (opened.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ScanPasswordError(UNREADABLE);
  }
  struct stat info {};
  // Checks the open descriptor, not the path, so the file examined is the file read even if the
  // path is swapped meanwhile.
  if (::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode)) throw ScanPasswordError(UNREADABLE);
  // The mask covers all group and other bits: 0600 gives 0 and passes, 0640 gives 040 and throws.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    throw ScanPasswordError("Scan password file must be private to the service.");
  std::string bytes;
  char buffer[1024];
  while (true) {
    ssize_t got = ::read(opened.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ScanPasswordError(UNREADABLE);
    }
    if (got == 0) break;
    // Tested before appending: 4096 bytes in total still pass, and one more makes the content
    // unusable.
    if (bytes.size() + static_cast<std::size_t>(got) > MAX_SCAN_PASSWORD_FILE_BYTES) return std::string();
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  try {
    Json document = read_strict_json(bytes);
    if (!document.is_object() || document.size() != 1 || !document.contains(MEMBER) || !document[MEMBER].is_string())
      return std::string();
    return document[MEMBER].get<std::string>();
  } catch (const JsonReadError&) {
    return std::string();
  }
}

void ensure_private_directory(const fs::path& directory) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return;
  fs::create_directories(directory, error);
  if (error) throw ScanPasswordError("Scan password file cannot be written.");
  fs::permissions(directory, fs::perms::owner_all, error);
}

}  // namespace

fs::path default_scan_password_path() { return service_state_root() / SCAN_PASSWORD_FILENAME; }

ScanPasswordStore::ScanPasswordStore(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> ScanPasswordStore::load() const {
  std::lock_guard lock(store_mutex());
  std::optional<std::string> stored = read_password(file_);
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

// Calls read_password rather than load, because load would lock the same non-recursive mutex again
// and hide whether a file exists.
std::string ScanPasswordStore::load_or_create() const {
  std::lock_guard lock(store_mutex());
  std::optional<std::string> stored = read_password(file_);
  if (stored && !stored->empty()) return *stored;
  std::string password = generate_random_password();
  Json document = Json::object();
  document[MEMBER] = password;
  ensure_private_directory(file_.parent_path());
  try {
    // A missing file is created, never replaced; an unusable one is replaced whole.
    write_file_atomically(file_, document.dump(2) + "\n", stored ? WriteMode::replace_existing : WriteMode::create_only,
                          fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception&) {
    throw ScanPasswordError("Scan password file cannot be written.");
  }
  return password;
}

// The file is touched only when both the job and the settings leave the password empty. With
// `create` unset nothing is written, and the result may be nullopt.
std::optional<std::string> effective_scan_password(std::string_view job_password, const Settings& settings,
                                                   const ScanPasswordStore& store, bool create) {
  if (!job_password.empty()) return std::string(job_password);
  if (!settings.fallback_scan_password.empty()) return settings.fallback_scan_password;
  if (create) return store.load_or_create();
  return store.load();
}

}  // namespace quorvan
