/*
 * Reads, measures, copies and lists files on Windows by opening a path one component at a time, so
 * that a link along it is refused rather than followed. split_path yields the components,
 * open_directories opens each relative to the handle before it, and HeldHandles keeps that chain
 * open until the operation ends. Reading operations compare a Snapshot taken before with one taken
 * after. New files are written under a temporary name beside the destination, then flushed, closed
 * and renamed in that order, and discarded if a step fails.
 */
#include "platform/safe_file.h"

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cwctype>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/system_crypto.h"
#include "platform/windows/wide_text.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE routine, PVOID context,
                                               PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                               PUNICODE_STRING name, BOOLEAN restart);

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The same bound as in open_relative: 32766 units plus a terminator take 65534 bytes, which still
// fits a USHORT length.
constexpr std::size_t MAXIMUM_PATH_UNITS = 32766;
constexpr ULONG DIRECTORY_QUERY_BYTES = 65536;
constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
// FILE_LIST_DIRECTORY lets the last handle be enumerated, FILE_READ_ATTRIBUTES serves
// take_snapshot, and SYNCHRONIZE is required by the synchronous mode that open_relative asks for.
constexpr ACCESS_MASK DIRECTORY_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

std::mutex hook_mutex;
std::function<void(const fs::path&)> after_read_hook;

void run_after_read_hook(const fs::path& path) {
  // The hook is copied under the lock and called after its release, so a hook may itself call
  // set_safe_file_after_read_hook without deadlock.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = after_read_hook;
  }
  if (hook) hook(path);
}

[[noreturn]] void fail(SafeFileFailure failure, DWORD os_error = 0) {
  throw SafeFileError(failure, static_cast<int>(os_error));
}

[[noreturn]] void fail_os(const char* what, DWORD os_error) {
  throw OsError(std::string(what) + ": Windows error " + std::to_string(os_error), static_cast<int>(os_error));
}

void check_maximum(std::int64_t maximum_bytes) {
  if (maximum_bytes < 0) throw ValueError("maximum_bytes must be a nonnegative integer");
}

// Every handle opened along a path, closed last opened first.
class HeldHandles {
 public:
  HeldHandles() = default;
  HeldHandles(const HeldHandles&) = delete;
  HeldHandles& operator=(const HeldHandles&) = delete;
  ~HeldHandles() {
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) ::CloseHandle(*it);
  }
  // Takes ownership: the destructor closes the handle, so a caller must not close it as well.
  HANDLE hold(HANDLE handle) {
    handles_.push_back(handle);
    return handle;
  }
  // Needs at least one held handle; open_directories holds the root before its first call.
  HANDLE last() const { return handles_.back(); }

 private:
  std::vector<HANDLE> handles_;
};

struct Snapshot {
  DWORD attributes = 0;
  DWORD volume_serial = 0;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  DWORD link_count = 0;

  // The volume serial and file index together identify the file; attributes, size and link count
  // reveal changes made to that same file.
  bool same_as(const Snapshot& other) const {
    return attributes == other.attributes && volume_serial == other.volume_serial &&
           file_index == other.file_index && size == other.size && link_count == other.link_count;
  }
};

Snapshot take_snapshot(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) fail(SafeFileFailure::file_information_failed, ::GetLastError());
  Snapshot snapshot;
  snapshot.attributes = info.dwFileAttributes;
  snapshot.volume_serial = info.dwVolumeSerialNumber;
  // Windows reports 64-bit values as two halves. A high half of 1 and a low half of 5 give
  // 4294967301; without the cast the shift would act on a 32-bit value.
  snapshot.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  snapshot.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  snapshot.link_count = info.nNumberOfLinks;
  return snapshot;
}

void check_directory(const Snapshot& snapshot) {
  // Tested first because a junction also carries the directory attribute and would pass the next
  // check. The handle was opened without following, so these are the attributes of the link
  // itself.
  if (snapshot.attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail(SafeFileFailure::reparse_point);
  if (!(snapshot.attributes & FILE_ATTRIBUTE_DIRECTORY)) fail(SafeFileFailure::not_directory);
}

void check_regular_file(const Snapshot& snapshot, std::int64_t maximum_bytes) {
  if (snapshot.attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail(SafeFileFailure::reparse_point);
  if (snapshot.attributes & FILE_ATTRIBUTE_DIRECTORY) fail(SafeFileFailure::not_regular_file);
  // A count above 1 means the same file is also reachable under another name, which may lie
  // outside the path that was walked.
  if (snapshot.link_count != 1) fail(SafeFileFailure::hard_link);
  // The cast relies on check_maximum having rejected negative values; -1 would turn into the
  // largest possible limit. A file of exactly maximum_bytes is accepted.
  if (snapshot.size > static_cast<std::uint64_t>(maximum_bytes)) fail(SafeFileFailure::file_too_large);
}

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The anchor ("C:\", "\\server\share\", or either behind "\\?\") and the components after it of
// the absolute form of path; a relative path is taken against the current directory without
// resolving "." or "..".
struct SplitPath {
  std::wstring anchor;
  std::vector<std::wstring> components;
};

SplitPath split_path(const fs::path& path) {
  std::wstring text = path.native();
  // An embedded null would end the name early in calls that take a terminated string, so they
  // would act on a different path from the one checked here.
  if (text.empty() || text.find(L'\0') != std::wstring::npos) fail(SafeFileFailure::invalid_path);
  // Anchored: a drive and its root, or two leading separators (a share or "\\?\").
  bool anchored = (text.size() >= 3 && text[1] == L':' && separator(text[2])) ||
                  (text.size() >= 2 && separator(text[0]) && separator(text[1]));
  if (!anchored) {
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) fail(SafeFileFailure::open_failed, static_cast<DWORD>(error.value()));
    // A path rooted without a drive, such as "\dir\f", takes the current drive here through the
    // rules of operator/.
    text = (current / path).native();
  }
  if (text.size() > MAXIMUM_PATH_UNITS) fail(SafeFileFailure::invalid_path);
  std::size_t at = 0;
  std::wstring prefix;
  if (text.rfind(L"\\\\?\\", 0) == 0) {
    prefix = L"\\\\?\\";
    at = 4;
    if (text.compare(at, 4, L"UNC\\") == 0) {
      prefix += L"UNC\\";
      at += 4;
    }
  }
  bool unc = prefix == L"\\\\?\\UNC\\" || (prefix.empty() && text.size() > 2 && separator(text[0]) && separator(text[1]));
  SplitPath split;
  // For "\\srv\share\dir\f", at is 2, server_end is 5 and share_end is 11. The anchor becomes
  // "\\srv\share\", and components are read from index 12. A share without a separator after it is
  // refused.
  if (unc) {
    if (prefix.empty()) at = 2;
    std::size_t server_end = text.find_first_of(L"\\/", at);
    if (server_end == std::wstring::npos || server_end == at) fail(SafeFileFailure::invalid_path);
    std::size_t share_end = text.find_first_of(L"\\/", server_end + 1);
    if (share_end == std::wstring::npos || share_end == server_end + 1) fail(SafeFileFailure::invalid_path);
    split.anchor = (prefix.empty() ? std::wstring(L"\\\\") : prefix) + text.substr(at, server_end - at) + L"\\" +
                   text.substr(server_end + 1, share_end - server_end - 1) + L"\\";
    at = share_end + 1;
  } else {
    // With "C:\dir\f" the anchor is "C:\" and at becomes 3; behind "\\?\" the same tests start at
    // index 4. The anchor is rebuilt with a backslash even if the text had a forward slash.
    if (text.size() < at + 3 || !std::iswalpha(text[at]) || text[at + 1] != L':' || !separator(text[at + 2]))
      fail(SafeFileFailure::invalid_path);
    split.anchor = prefix + text.substr(at, 2) + L"\\";
    at += 3;
  }
  while (true) {
    std::size_t end = text.find_first_of(L"\\/", at);
    std::wstring component = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    // Empty components come from doubled or trailing separators and from a bare root such as
    // "C:\", so all of these are refused. At least one component is therefore present on return,
    // which open_regular_file needs for its size() - 1 and back().
    if (component.empty() || component == L"." || component == L"..") fail(SafeFileFailure::invalid_path);
    split.components.push_back(std::move(component));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return split;
}

// Opens `name` relative to `parent` without following a reparse point. Answers the NT status.
NTSTATUS open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG sharing, ULONG options,
                       HANDLE& opened) {
  // A counted name: its bytes without a terminator, and the maximum with one, within 65535.
  if ((name.size() + 1) * sizeof(wchar_t) > 65535) fail(SafeFileFailure::invalid_path);
  UNICODE_STRING counted;
  counted.Buffer = const_cast<wchar_t*>(name.c_str());
  counted.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  counted.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  // With parent as the root directory, the name is looked up from the open handle, so renaming or
  // replacing a directory higher up cannot redirect the lookup.
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  opened = nullptr;
  // FILE_OPEN opens an existing object and never creates one. FILE_OPEN_REPARSE_POINT opens a link
  // itself, leaving its refusal to the snapshot checks.
  NTSTATUS status = ::NtCreateFile(&opened, access, &attributes, &io, nullptr, 0, sharing, FILE_OPEN,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0 || opened == nullptr || opened == INVALID_HANDLE_VALUE) {
    if (status >= 0 && opened != nullptr && opened != INVALID_HANDLE_VALUE) ::CloseHandle(opened);
    opened = nullptr;
    // Success without a usable handle is turned into a failing status, so callers need to test
    // only for a negative status.
    if (status >= 0) status = static_cast<NTSTATUS>(0xC0000001);
  }
  return status;
}

DWORD win32_error(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

// Opens the anchor and the first `count` components as directories, each relative to the one
// before, all held. Answers the last directory's handle.
HANDLE open_directories(HeldHandles& held, const SplitPath& split, std::size_t count) {
  // The anchor has no parent handle, so it is opened by its full text. FILE_FLAG_BACKUP_SEMANTICS
  // is needed for CreateFileW to open a directory.
  HANDLE root = ::CreateFileW(split.anchor.c_str(), DIRECTORY_ACCESS,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) fail(SafeFileFailure::open_failed, ::GetLastError());
  held.hold(root);
  check_directory(take_snapshot(root));
  for (std::size_t i = 0; i < count; ++i) {
    HANDLE next = nullptr;
    NTSTATUS status = open_relative(held.last(), split.components[i], DIRECTORY_ACCESS,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE, next);
    // Opened as a directory only: anything else on the way is refused by the open itself.
    if (status == NOT_A_DIRECTORY) fail(SafeFileFailure::not_directory, win32_error(status));
    if (status < 0) fail(SafeFileFailure::open_failed, win32_error(status));
    // Held before the check, so that the handle is closed even when check_directory throws.
    held.hold(next);
    check_directory(take_snapshot(next));
  }
  return held.last();
}

// Opens the file at path for reading only, shared for reading only, every directory held.
HANDLE open_regular_file(HeldHandles& held, const fs::path& path) {
  SplitPath split = split_path(path);
  HANDLE parent = open_directories(held, split, split.components.size() - 1);
  HANDLE file = nullptr;
  // Sharing for reading only makes the open fail if another handle has write access, and blocks
  // new opens for writing or deleting while this one is held.
  NTSTATUS status = open_relative(parent, split.components.back(), FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ, FILE_SEQUENTIAL_ONLY | FILE_NON_DIRECTORY_FILE, file);
  if (status == FILE_IS_A_DIRECTORY) fail(SafeFileFailure::not_regular_file, win32_error(status));
  if (status < 0) fail(SafeFileFailure::open_failed, win32_error(status));
  return held.hold(file);
}

// Repeats the full check as well as the comparison, so a file that has since gained a link or
// grown too large is reported with that specific reason rather than as file_changed.
void check_unchanged(HANDLE file, const Snapshot& before, std::int64_t maximum_bytes) {
  Snapshot after = take_snapshot(file);
  check_regular_file(after, maximum_bytes);
  if (!after.same_as(before)) fail(SafeFileFailure::file_changed);
}

// Reads pieces of at most piece_bytes until the end, handing each to sink; one byte beyond the
// maximum is asked for so that growth past it is seen.
template <typename Sink>
void read_pieces(HANDLE file, std::int64_t maximum_bytes, std::int64_t piece_bytes, std::string& buffer,
                 Sink&& sink) {
  std::int64_t total = 0;
  while (true) {
    // With a maximum of 10 and pieces of 4, the requests are 4, 4 and 3. An 11-byte file fills the
    // third and fails; a 10-byte file returns 2, and a last request of 1 byte then finds the end.
    std::int64_t want = std::max<std::int64_t>(1, std::min(piece_bytes, maximum_bytes - total + 1));
    // Caps one request at 1 GiB, so that it fits the DWORD that ReadFile takes.
    want = std::min<std::int64_t>(want, 0x40000000);
    buffer.resize(static_cast<std::size_t>(want));
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(want), &got, nullptr))
      fail(SafeFileFailure::read_failed, ::GetLastError());
    if (got == 0) break;
    total += got;
    if (total > maximum_bytes) fail(SafeFileFailure::file_too_large);
    // The view points into buffer, which the next pass overwrites, so sink must use or copy the
    // bytes before it returns.
    sink(std::string_view(buffer.data(), got));
  }
}

std::wstring random_hex_digits() {
  // 16 random bytes become 32 digits, high half first: 0xa7 gives "a7". A failing random source
  // throws instead of yielding a predictable name.
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) fail_os("random source failed", ERROR_GEN_FAILURE);
  static const wchar_t HEX[] = L"0123456789abcdef";
  std::wstring digits;
  for (unsigned char byte : bytes) {
    digits += HEX[byte >> 4];
    digits += HEX[byte & 0x0f];
  }
  return digits;
}

// A bare file name has an empty parent path, which stands for the current directory.
fs::path directory_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// A security descriptor that gives only the calling account and LocalSystem access.
class OwnerOnlyDescriptor {
 public:
  OwnerOnlyDescriptor() {
    HANDLE token = nullptr;
    // The thread's token is tried first, so an impersonating thread creates files for the account
    // it acts as; a thread without one falls back to the process token.
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
      fail_os("cannot open the process token", ::GetLastError());
    // GetTokenInformation places the SID behind the structure in the same buffer. Room for the
    // largest SID makes one call enough, with no size query before it.
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    BOOL ok = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    // Saved at once, since CloseHandle may replace the thread's last error.
    DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) fail_os("cannot read the process token", error);
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid))
      fail_os("cannot convert the account", ::GetLastError());
    // D:P marks the list as protected, so entries from the parent directory are not inherited.
    // Each A;;FA entry grants full file access, one to the account's SID and one to SY,
    // LocalSystem.
    std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")(A;;FA;;;SY)";
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
      fail_os("cannot build the file's access list", ::GetLastError());
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnlyDescriptor() { ::LocalFree(descriptor_); }
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::string read_regular_file_without_following_links(const fs::path& path, std::int64_t maximum_bytes) {
  check_maximum(maximum_bytes);
  HeldHandles held;
  HANDLE file = open_regular_file(held, path);
  Snapshot before = take_snapshot(file);
  check_regular_file(before, maximum_bytes);
  std::string content;
  std::string buffer;
  read_pieces(file, maximum_bytes, SAFE_READ_PIECE_BYTES, buffer, [&](std::string_view piece) { content.append(piece); });
  // Runs between the last read and the recheck, so a change the hook makes to the file's size,
  // attributes or links is seen by check_unchanged.
  run_after_read_hook(path);
  check_unchanged(file, before, maximum_bytes);
  return content;
}

std::int64_t regular_file_size_without_following_links(const fs::path& path, std::int64_t maximum_bytes) {
  check_maximum(maximum_bytes);
  HeldHandles held;
  HANDLE file = open_regular_file(held, path);
  Snapshot before = take_snapshot(file);
  check_regular_file(before, maximum_bytes);
  run_after_read_hook(path);
  check_unchanged(file, before, maximum_bytes);
  // Cannot overflow, because the size was checked to be no more than maximum_bytes.
  return static_cast<std::int64_t>(before.size);
}

// The copy is published only after the source has been checked again, so a source that changed
// during reading leaves no destination. Both argument checks come before the temporary exists and
// so need no cleanup.
void copy_regular_file_without_following_links(const fs::path& source, const fs::path& destination,
                                               std::int64_t maximum_bytes, std::int64_t chunk_size) {
  check_maximum(maximum_bytes);
  if (chunk_size <= 0) throw ValueError("chunk_size must be a positive integer");
  std::unique_ptr<MigrationTemporary> temporary;
  try {
    temporary = open_unique_migration_temporary(destination);
    {
      HeldHandles held;
      HANDLE file = open_regular_file(held, source);
      Snapshot before = take_snapshot(file);
      check_regular_file(before, maximum_bytes);
      std::string buffer;
      read_pieces(file, maximum_bytes, chunk_size, buffer, [&](std::string_view piece) { temporary->write(piece); });
      temporary->sync();
      run_after_read_hook(source);
      check_unchanged(file, before, maximum_bytes);
      // The temporary was opened without sharing, so it must be closed before it can be renamed.
      // The inner scope also releases the source handles before publishing.
      temporary->close();
    }
    publish_new_file_without_overwrite(temporary->path(), destination);
  } catch (const SafeFileError&) {
    if (temporary) temporary->discard();
    throw;
  } catch (const OsError& error) {
    // OS and filesystem errors reach the caller as copy_failed with their code kept, while a
    // SafeFileError passes through with its own reason.
    if (temporary) temporary->discard();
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
  SplitPath split = split_path(directory);
  HeldHandles held;
  // Opens every component, including the last, because the target itself must be a directory.
  HANDLE listed = open_directories(held, split, split.components.size());
  // Elements of 64 bits give the buffer the alignment that FILE_DIRECTORY_INFORMATION needs for
  // its 64-bit fields.
  std::vector<std::uint64_t> storage(DIRECTORY_QUERY_BYTES / sizeof(std::uint64_t));
  constexpr std::size_t HEADER = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
  bool first = true;
  while (true) {
    IO_STATUS_BLOCK io{};
    // Asks for a single entry per call, so each result starts at the front of storage. Restart is
    // set on the first call only; setting it again would return the first entry forever.
    NTSTATUS status = NtQueryDirectoryFile(listed, nullptr, nullptr, nullptr, &io, storage.data(), DIRECTORY_QUERY_BYTES,
                                           FileDirectoryInformation, TRUE, nullptr, first ? TRUE : FALSE);
    first = false;
    // This status is negative as a signed value, so it must be tested before the general failure
    // check, or every listing would end in an error.
    if (status == NO_MORE_FILES) break;
    if (status < 0) fail(SafeFileFailure::directory_enumeration_failed, win32_error(status));
    std::size_t returned = io.Information;
    auto entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(storage.data());
    if (returned < HEADER || returned > DIRECTORY_QUERY_BYTES) fail(SafeFileFailure::directory_enumeration_failed);
    std::size_t name_bytes = entry->FileNameLength;
    // The name must be whole UTF-16 units and lie within the returned bytes: a two-letter name
    // takes 4 bytes, so returned must be at least HEADER + 4.
    if (name_bytes == 0 || name_bytes % sizeof(wchar_t) != 0 || name_bytes > returned - HEADER)
      fail(SafeFileFailure::directory_enumeration_failed);
    std::wstring name(entry->FileName, name_bytes / sizeof(wchar_t));
    if (name.find_first_of(L"\\/") != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
      fail(SafeFileFailure::directory_enumeration_failed);
    if (name == L"." || name == L"..") continue;
    DWORD attributes = entry->FileAttributes;
    // The reparse attribute is tested first because a junction is marked as a directory too and
    // must be reported as a link.
    DirectoryEntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? DirectoryEntryKind::link
                              : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? DirectoryEntryKind::directory
                                                                          : DirectoryEntryKind::file;
    if (!visit(DirectoryEntry{narrow(name), kind})) break;
  }
}

// The descriptor is a C runtime descriptor over the created file's handle.
MigrationTemporary::MigrationTemporary(fs::path path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {}

// Closes the descriptor but leaves the file on disk; removing it takes an explicit discard().
MigrationTemporary::~MigrationTemporary() {
  if (descriptor_ >= 0) ::_close(descriptor_);
}

void MigrationTemporary::write(std::string_view data) {
  if (descriptor_ < 0) fail_os("write failed", ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    // _write reports its count as an int, so a piece is limited to 1 GiB. A 3 GiB buffer takes at
    // least three passes, and a short write continues from where it stopped.
    unsigned int piece = static_cast<unsigned int>(std::min<std::size_t>(data.size(), 0x40000000));
    int written = ::_write(descriptor_, data.data(), piece);
    if (written <= 0) fail_os("write failed", ::GetLastError());
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void MigrationTemporary::sync() {
  if (descriptor_ < 0) fail_os("flush failed", ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_))))
    fail_os("flush failed", ::GetLastError());
}

void MigrationTemporary::close() {
  if (descriptor_ < 0) return;
  // Cleared before closing, so that after a failed close neither discard() nor the destructor
  // closes the same descriptor number again.
  int descriptor = std::exchange(descriptor_, -1);
  if (::_close(descriptor) != 0) fail_os("close failed", ::GetLastError());
}

void MigrationTemporary::discard() noexcept {
  // The file was opened without sharing, so it has to be closed before DeleteFileW can remove it.
  if (descriptor_ >= 0) ::_close(std::exchange(descriptor_, -1));
  ::DeleteFileW(path_.c_str());
}

std::unique_ptr<MigrationTemporary> open_unique_migration_temporary(const fs::path& destination) {
  fs::path directory = directory_of(destination);
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) fail_os("cannot create directory", static_cast<DWORD>(error.value()));
  OwnerOnlyDescriptor security;
  for (int attempt = 0; attempt < MIGRATION_TEMPORARY_ATTEMPTS; ++attempt) {
    // For "data\db" this gives "data\.db.", 32 hex digits and the suffix. Staying in the
    // destination's directory keeps the later move a plain rename.
    fs::path candidate = directory / (L"." + destination.filename().native() + L"." + random_hex_digits() +
                                      fs::path(MIGRATION_TEMPORARY_SUFFIX).native());
    // CREATE_NEW fails if the name is taken, so an existing file is never opened; such a collision
    // just leads to another random name. The access list applies from creation, before any data is
    // written.
    HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      fail_os("cannot create temporary file", code);
    }
    // On success the descriptor owns the handle, and _close closes both. _O_BINARY keeps newline
    // bytes from being translated on writing.
    int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
      ::CloseHandle(file);
      ::DeleteFileW(candidate.c_str());
      fail_os("cannot create temporary file", ERROR_TOO_MANY_OPEN_FILES);
    }
    return std::make_unique<MigrationTemporary>(candidate, descriptor);
  }
  fail(SafeFileFailure::temporary_exists);
}

void publish_new_file_without_overwrite(const fs::path& temporary, const fs::path& destination) {
  // Without MOVEFILE_REPLACE_EXISTING an existing destination makes the move fail, and without
  // MOVEFILE_COPY_ALLOWED a move to another volume fails too. Write-through delays the return
  // until the move has reached the disk.
  if (!::MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) throw DestinationExistsError(static_cast<int>(code));
    fail(SafeFileFailure::publish_failed, code);
  }
}

void write_new_file_without_overwrite(const fs::path& destination, std::string_view data) {
  // Outside the try block, because there is nothing to discard until this call has returned.
  std::unique_ptr<MigrationTemporary> temporary = open_unique_migration_temporary(destination);
  try {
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
