/*
 * Reads, measures, copies, lists and creates files, refusing links along the path of a source or
 * listed directory. Such a path is walked from "/" one directory at a time with every descriptor
 * held, and a source file is compared by Snapshot before and after use, so a change in between is
 * reported as a failure. New files are first written to a unique temporary beside the destination,
 * synced and closed, and only then published under a name that must not exist yet. Callers that
 * fail must discard the temporary, as its destructor closes it but does not delete it.
 */
#include "platform/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The longest path accepted, in characters, as on the platform this design comes from.
constexpr std::size_t MAXIMUM_PATH_CHARACTERS = 32766;

std::mutex hook_mutex;
std::function<void(const fs::path&)> after_read_hook;

void run_after_read_hook(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook may call
    // set_safe_file_after_read_hook without deadlock.
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = after_read_hook;
  }
  if (hook) hook(path);
}

[[noreturn]] void fail(SafeFileFailure failure, int os_error = 0) { throw SafeFileError(failure, os_error); }

[[noreturn]] void fail_os(const char* what, int os_error) {
  throw OsError(std::string(what) + ": " + std::strerror(os_error), os_error);
}

void check_maximum(std::int64_t maximum_bytes) {
  if (maximum_bytes < 0) throw ValueError("maximum_bytes must be a nonnegative integer");
}

// Every descriptor opened along a path, closed last opened first.
class HeldDescriptors {
 public:
  HeldDescriptors() = default;
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;
  ~HeldDescriptors() {
    for (auto it = descriptors_.rbegin(); it != descriptors_.rend(); ++it) ::close(*it);
  }
  int hold(int descriptor) {
    descriptors_.push_back(descriptor);
    return descriptor;
  }
  int last() const { return descriptors_.back(); }

 private:
  std::vector<int> descriptors_;
};

// The metadata compared before and after a read: identity, type and rights, links, size, times.
struct Snapshot {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  // The change time also moves on a new link, mode or owner change, so edits that restore the
  // modification time still show.
  bool same_as(const Snapshot& other) const {
    return device == other.device && inode == other.inode && mode == other.mode &&
           links == other.links && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

Snapshot take_snapshot(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) fail(SafeFileFailure::file_information_failed, errno);
  Snapshot snapshot;
  snapshot.device = info.st_dev;
  snapshot.inode = info.st_ino;
  snapshot.mode = info.st_mode;
  snapshot.links = info.st_nlink;
  snapshot.size = info.st_size;
  snapshot.modified = info.st_mtim;
  snapshot.changed = info.st_ctim;
  return snapshot;
}

void check_directory(const Snapshot& snapshot) {
  // Tested first so that a link is reported as a link and not merely as a non-directory.
  if (S_ISLNK(snapshot.mode)) fail(SafeFileFailure::reparse_point);
  if (!S_ISDIR(snapshot.mode)) fail(SafeFileFailure::not_directory);
}

void check_regular_file(const Snapshot& snapshot, std::int64_t maximum_bytes) {
  if (S_ISLNK(snapshot.mode)) fail(SafeFileFailure::reparse_point);
  if (!S_ISREG(snapshot.mode)) fail(SafeFileFailure::not_regular_file);
  // Any count but one is refused: two means another name reaches the same content, zero that the
  // file was unlinked.
  if (snapshot.links != 1) fail(SafeFileFailure::hard_link);
  if (snapshot.size > maximum_bytes) fail(SafeFileFailure::file_too_large);
}

// The components below "/" of the absolute form of path (a relative path is taken against the
// current directory without resolving "." or "..").
std::vector<std::string> split_path(const fs::path& path) {
  std::string text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) fail(SafeFileFailure::invalid_path);
  if (text.front() != '/') {
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) fail(SafeFileFailure::open_failed, error.value());
    std::string base = current.native();
    // Adds the separator unless the current directory is "/": in "/home", "a/b" becomes
    // "/home/a/b".
    if (base.empty() || base.back() != '/') base += '/';
    text = base + text;
  }
  // size() counts bytes, so names with multibyte characters reach the limit with fewer characters.
  if (text.size() > MAXIMUM_PATH_CHARACTERS) fail(SafeFileFailure::invalid_path);
  std::vector<std::string> components;
  std::size_t start = 1;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string component = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty components also come from "/" alone, from "//" and from a trailing slash. All are
    // refused, so the returned list has at least one entry, which open_regular_file relies on.
    if (component.empty() || component == "." || component == ".." ||
        component.find('\\') != std::string::npos || component.size() > NAME_MAX)
      fail(SafeFileFailure::invalid_path);
    components.push_back(std::move(component));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return components;
}

// Opens "/" and the first `count` components as directories, each relative to the one before,
// without following links. Answers the last directory's descriptor (held by `held`).
int open_directories(HeldDescriptors& held, const std::vector<std::string>& components,
                     std::size_t count) {
  int root = ::open("/", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) fail(SafeFileFailure::open_failed, errno);
  held.hold(root);
  check_directory(take_snapshot(root));
  for (std::size_t i = 0; i < count; ++i) {
    // Without O_DIRECTORY a link opens as itself, so check_directory can report it as
    // reparse_point; with the flag openat would just fail.
    int next = ::openat(held.last(), components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) fail(SafeFileFailure::open_failed, errno);
    held.hold(next);
    check_directory(take_snapshot(next));
  }
  return held.last();
}

// Opens the regular file at path for reading, every directory on the way held open. The link
// itself is opened first, so a link, device or pipe is refused before anything reads from it.
int open_regular_file(HeldDescriptors& held, const fs::path& path, std::int64_t maximum_bytes) {
  std::vector<std::string> components = split_path(path);
  int parent = open_directories(held, components, components.size() - 1);
  int located = ::openat(parent, components.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (located < 0) fail(SafeFileFailure::open_failed, errno);
  held.hold(located);
  Snapshot seen = take_snapshot(located);
  // Type, link count and size are checked on an O_PATH descriptor, which reads nothing and does
  // not run a device's open.
  check_regular_file(seen, maximum_bytes);
  // Reopen that very object for reading through its descriptor.
  std::string self = "/proc/self/fd/" + std::to_string(located);
  // This open leaves out O_NOFOLLOW, since the /proc entry is itself a link that must be followed.
  int file = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (file < 0) fail(SafeFileFailure::open_failed, errno);
  held.hold(file);
  Snapshot opened = take_snapshot(file);
  // Device and inode together name one object, so a match shows that both descriptors refer to the
  // file that was checked.
  if (opened.device != seen.device || opened.inode != seen.inode) fail(SafeFileFailure::file_changed);
  return file;
}

void check_unchanged(int file, const Snapshot& before, std::int64_t maximum_bytes) {
  Snapshot after = take_snapshot(file);
  // Run before the comparison, so a file that grew past the maximum or gained a link is reported
  // with that failure, not as file_changed.
  check_regular_file(after, maximum_bytes);
  if (!after.same_as(before)) fail(SafeFileFailure::file_changed);
}

// Reads pieces of at most piece_bytes until the end, handing each to sink; one byte beyond the
// maximum is asked for so that growth past it is seen.
template <typename Sink>
void read_pieces(int file, std::int64_t maximum_bytes, std::int64_t piece_bytes, std::string& buffer,
                 Sink&& sink) {
  std::int64_t total = 0;
  while (true) {
    // With maximum 10 and pieces of 4, full reads make the requests 4, 4 and 3. If the last
    // returns 3, the total of 11 exceeds the maximum; if it returns 2, the next request is for 1
    // byte and finds the end unless the file grew.
    std::int64_t want = std::max<std::int64_t>(1, std::min(piece_bytes, maximum_bytes - total + 1));
    buffer.resize(static_cast<std::size_t>(want));
    ssize_t got = ::read(file, buffer.data(), static_cast<std::size_t>(want));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(SafeFileFailure::read_failed, errno);
    }
    if (got == 0) break;
    total += got;
    // Tested before sink runs, so sink never receives more than maximum_bytes in all.
    if (total > maximum_bytes) fail(SafeFileFailure::file_too_large);
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

std::string random_hex_digits() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_os("random source failed", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  static const char HEX[] = "0123456789abcdef";
  std::string digits;
  for (unsigned char byte : bytes) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 16 bytes give 32 digits.
    digits += HEX[byte >> 4];
    digits += HEX[byte & 0x0f];
  }
  return digits;
}

void sync_directory(const fs::path& directory) {
  // Syncing the directory makes a new name in it durable. It is best effort: by now the file is
  // published, so errors are not reported.
  int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

fs::path directory_of(const fs::path& path) {
  // A bare file name has no parent, so its directory is the current one.
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

std::string read_regular_file_without_following_links(const fs::path& path, std::int64_t maximum_bytes) {
  check_maximum(maximum_bytes);
  HeldDescriptors held;
  int file = open_regular_file(held, path, maximum_bytes);
  // Taken after opening and before the first read; the check at the end compares against this
  // state.
  Snapshot before = take_snapshot(file);
  check_regular_file(before, maximum_bytes);
  std::string content;
  std::string buffer;
  read_pieces(file, maximum_bytes, SAFE_READ_PIECE_BYTES, buffer,
              [&](std::string_view piece) { content.append(piece); });
  // The hook runs between the reading and the recheck, so a change it makes to the file is
  // detected.
  run_after_read_hook(path);
  check_unchanged(file, before, maximum_bytes);
  return content;
}

std::int64_t regular_file_size_without_following_links(const fs::path& path, std::int64_t maximum_bytes) {
  check_maximum(maximum_bytes);
  HeldDescriptors held;
  int file = open_regular_file(held, path, maximum_bytes);
  Snapshot before = take_snapshot(file);
  check_regular_file(before, maximum_bytes);
  run_after_read_hook(path);
  check_unchanged(file, before, maximum_bytes);
  return static_cast<std::int64_t>(before.size);
}

void copy_regular_file_without_following_links(const fs::path& source, const fs::path& destination,
                                               std::int64_t maximum_bytes, std::int64_t chunk_size) {
  check_maximum(maximum_bytes);
  // Checked before the temporary exists, so a bad argument leaves nothing to remove.
  if (chunk_size <= 0) throw ValueError("chunk_size must be a positive integer");
  std::unique_ptr<MigrationTemporary> temporary;
  try {
    temporary = open_unique_migration_temporary(destination);
    {
      HeldDescriptors held;
      int file = open_regular_file(held, source, maximum_bytes);
      Snapshot before = take_snapshot(file);
      check_regular_file(before, maximum_bytes);
      std::string buffer;
      read_pieces(file, maximum_bytes, chunk_size, buffer,
                  [&](std::string_view piece) { temporary->write(piece); });
      // The content is flushed to disk before the destination name appears, so that a crash does
      // not leave the name on unwritten data.
      temporary->sync();
      run_after_read_hook(source);
      // The source is checked before anything is published, so a copy found to mix old and new
      // content never gets the destination name.
      check_unchanged(file, before, maximum_bytes);
      temporary->close();
    }
    publish_new_file_without_overwrite(temporary->path(), destination);
  } catch (const SafeFileError&) {
    if (temporary) temporary->discard();
    throw;
  } catch (const OsError& error) {
    if (temporary) temporary->discard();
    // System errors from the temporary's calls become copy_failed and keep their code, while a
    // SafeFileError above passes with its own failure.
    throw SafeFileError(SafeFileFailure::copy_failed, error.code());
  } catch (const fs::filesystem_error& error) {
    if (temporary) temporary->discard();
    throw SafeFileError(SafeFileFailure::copy_failed, error.code().value());
  } catch (...) {
    if (temporary) temporary->discard();
    throw;
  }
}

void for_each_directory_entry_without_following_links(const fs::path& directory,
                                                      const std::function<bool(const DirectoryEntry&)>& visit) {
  std::vector<std::string> components = split_path(directory);
  HeldDescriptors held;
  int located = open_directories(held, components, components.size());
  // "." of the held directory is that same directory, now opened for listing.
  int listed = ::openat(located, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) fail(SafeFileFailure::open_failed, errno);
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    int error = errno;
    ::close(listed);
    fail(SafeFileFailure::directory_enumeration_failed, error);
  }
  // The stream owns listed from here on, and closedir closes both, also when visit throws.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  while (true) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) fail(SafeFileFailure::directory_enumeration_failed, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
      fail(SafeFileFailure::directory_enumeration_failed);
    unsigned char type = entry->d_type;
    // Some file systems do not give a type, so it is read from the entry itself without following
    // a link.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(listed, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        fail(SafeFileFailure::directory_enumeration_failed, errno);
      type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    // Anything that is neither link nor directory, such as a pipe or device, is passed on as file.
    DirectoryEntryKind kind = type == DT_LNK   ? DirectoryEntryKind::link
                              : type == DT_DIR ? DirectoryEntryKind::directory
                                               : DirectoryEntryKind::file;
    // A false result from visit ends the listing early, without an error.
    if (!visit(DirectoryEntry{std::move(name), kind})) break;
  }
}

MigrationTemporary::MigrationTemporary(fs::path path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {}

MigrationTemporary::~MigrationTemporary() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void MigrationTemporary::write(std::string_view data) {
  if (descriptor_ < 0) fail_os("write failed", EBADF);
  while (!data.empty()) {
    ssize_t written = ::write(descriptor_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_os("write failed", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void MigrationTemporary::sync() {
  if (descriptor_ < 0 || ::fsync(descriptor_) != 0) fail_os("fsync failed", descriptor_ < 0 ? EBADF : errno);
}

void MigrationTemporary::close() {
  if (descriptor_ < 0) return;
  // Cleared first, so that after a failed close neither discard nor the destructor closes the
  // number again.
  int descriptor = std::exchange(descriptor_, -1);
  if (::close(descriptor) != 0) fail_os("close failed", errno);
}

void MigrationTemporary::discard() noexcept {
  // Closes the descriptor if still open and then removes the name; errors are ignored, so it can
  // run in any catch block.
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  ::unlink(path_.c_str());
}

std::unique_ptr<MigrationTemporary> open_unique_migration_temporary(const fs::path& destination) {
  // The temporary goes in the destination's own directory, since a rename or link cannot cross
  // file systems.
  fs::path directory = directory_of(destination);
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) fail_os("cannot create directory", error.value());
  for (int attempt = 0; attempt < MIGRATION_TEMPORARY_ATTEMPTS; ++attempt) {
    // For "data.db" the name is ".data.db." followed by 32 hex digits and the suffix.
    fs::path candidate = directory / ("." + destination.filename().native() + "." + random_hex_digits() +
                                      MIGRATION_TEMPORARY_SUFFIX);
    // O_EXCL makes an existing name fail with EEXIST, which leads to a new random name. The
    // owner-only permissions stay with the file when it is published.
    int descriptor = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0) return std::make_unique<MigrationTemporary>(candidate, descriptor);
    if (errno != EEXIST) fail_os("cannot create temporary file", errno);
  }
  fail(SafeFileFailure::temporary_exists);
}

void publish_new_file_without_overwrite(const fs::path& temporary, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    int code = errno;
    if (code == EEXIST) throw DestinationExistsError(code);
    if (code != EINVAL && code != ENOSYS) fail(SafeFileFailure::publish_failed, code);
    // File systems without a no-replace rename: link refuses an existing name just the same.
    if (::link(temporary.c_str(), destination.c_str()) != 0) {
      code = errno;
      if (code == EEXIST) throw DestinationExistsError(code);
      fail(SafeFileFailure::publish_failed, code);
    }
    ::unlink(temporary.c_str());
  }
  sync_directory(directory_of(destination));
}

void write_new_file_without_overwrite(const fs::path& destination, std::string_view data) {
  std::unique_ptr<MigrationTemporary> temporary = open_unique_migration_temporary(destination);
  try {
    // Sync and close come before publishing, so a late write error surfaces before the destination
    // name is taken.
    temporary->write(data);
    temporary->sync();
    temporary->close();
    publish_new_file_without_overwrite(temporary->path(), destination);
  } catch (...) {
    temporary->discard();
    throw;
  }
}

void set_safe_file_after_read_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  after_read_hook = std::move(hook);
}

}  // namespace quorvan
