/*
 * Answers questions about files by opening a handle and querying that, so that the facts in one
 * status belong to one file even if the path changes meanwhile. Status queries, leading bytes and
 * the held file open the path itself, while final_path() follows links to where they lead.
 * status_of() turns the handle's information into the common FileStatus, both for a single query
 * and for a file that stays open.
 */
#include "platform/file_status.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens the path itself, never what a link or other reparse point at it leads to.
HANDLE open_unfollowed(const std::filesystem::path& path, DWORD access, DWORD sharing) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory; without it directories
  // would have no status.
  return ::CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileStatus> status_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  FileStatus status;
  // Tested first, because a link to a directory carries the directory attribute as well.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    status.kind = FileKind::symbolic_link;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    status.kind = FileKind::directory;
  else
    status.kind = FileKind::regular;
  status.device = info.dwVolumeSerialNumber;
  // Together with the volume's serial number the index identifies the file: two paths with the
  // same pair name the same one.
  status.index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100-nanosecond steps.
  status.modified_ns =
      static_cast<std::int64_t>((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime) * 100;
  status.link_count = info.nNumberOfLinks;
  // Owners and access lists are the installation's to check (the protected install tree);
  // nothing here reads them.
  status.owner = 0;
  status.access_bits = 0;
  return status;
}

class WindowsOpenedFile final : public OpenedFile {
 public:
  explicit WindowsOpenedFile(HANDLE handle) : handle_(handle) {}
  FileStatus status() const override {
    auto status = status_of(handle_.get());
    return status ? *status : FileStatus{};
  }

 private:
  Handle handle_;
};

}  // namespace

std::optional<FileStatus> status_without_following(const std::filesystem::path& path) {
  // Asks for attributes only and shares everything, so the query does not hinder programs that
  // read, write or delete the file.
  Handle handle(open_unfollowed(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  if (!handle.valid()) return std::nullopt;
  return status_of(handle.get());
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // Opened without the reparse-point flag, so links are resolved; the path must therefore lead to
  // something that exists.
  Handle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  // When the buffer is too short, the length returned includes the terminating null, so the second
  // attempt has the room it asked for; on success the null is not counted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      // Tested before the shorter prefix, which it also begins with: \\?\UNC\server\share becomes
      // \\server\share, and \\?\C:\a becomes C:\a.
      if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + buffer.substr(8));
      if (buffer.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(buffer.substr(4));
      return std::filesystem::path(buffer);
    }
    buffer.assign(length, L'\0');
  }
  return std::nullopt;
}

std::optional<std::string> read_leading_bytes(const std::filesystem::path& path, std::size_t count) {
  // Shared for reading only, so the open fails while another program has the file open for
  // writing.
  Handle handle(open_unfollowed(path, GENERIC_READ, FILE_SHARE_READ));
  if (!handle.valid()) return std::nullopt;
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    DWORD read = 0;
    if (!::ReadFile(handle.get(), bytes.data() + got, static_cast<DWORD>(count - got), &read, nullptr)) return std::nullopt;
    // End of file: a file shorter than `count` gives just the bytes it has.
    if (read == 0) break;
    got += read;
  }
  bytes.resize(got);
  return bytes;
}

// Held without write or delete sharing: while it is open, nobody can change, rename or delete
// the file, so its path keeps naming the file that was checked.
std::unique_ptr<OpenedFile> open_file_without_following(const std::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened here; a link is opened as
  // itself and then refused by the kind check below.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Owns the handle before the check, so that the early return closes it.
  auto file = std::make_unique<WindowsOpenedFile>(handle);
  if (file->status().kind != FileKind::regular) return nullptr;
  return file;
}

std::uint32_t effective_user_id() { return 0; }

bool owner_is_trusted(std::uint32_t) { return true; }

std::optional<std::filesystem::path> system_directory_path() {
  std::wstring buffer(260, L'\0');
  for (;;) {
    UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      std::filesystem::path directory(buffer);
      if (!directory.is_absolute()) return std::nullopt;
      return directory;
    }
    // A length above the buffer's size is the size needed, null included; otherwise the buffer
    // doubles. The limit of 32768 units ends the loop.
    std::size_t next = length > buffer.size() ? length : buffer.size() * 2;
    if (next > 32768) return std::nullopt;
    buffer.assign(next, L'\0');
  }
}

}  // namespace quorvan
