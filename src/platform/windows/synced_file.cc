/*
 * Writes a file so that its data is on disk before it takes its final name. A writer opens the
 * target, takes any number of write() calls and is closed by finish(), which flushes first;
 * destroying it unfinished only closes it. publish_file() then moves the finished file over the
 * real one.
 */
#include "platform/synced_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string>

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
  throw OsError(what + ": Windows error " + std::to_string(code), static_cast<int>(code));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

// The file is opened without following a link or junction at the path (a reparse point found
// there is refused) and takes its directory's inherited access list: `permissions` has no
// counterpart here. The handle lives in a C runtime descriptor.
SyncedFileWriter::SyncedFileWriter(const std::filesystem::path& path, std::filesystem::perms, bool exclusive) {
  // Share mode 0 keeps others from opening the file while it is written. OPEN_ALWAYS leaves old
  // content in place for now.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, exclusive ? CREATE_NEW : OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot create " + path.filename().string(), ::GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    fail("cannot create " + path.filename().string(), code ? code : ERROR_CANT_ACCESS_FILE);
  }
  // Truncated only after the checks above, so a refused target keeps its content.
  if (!exclusive && !::SetEndOfFile(file)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    fail("cannot truncate " + path.filename().string(), code);
  }
  // From here the descriptor owns the handle, and closing it closes both; until then the handle is
  // closed by hand.
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    ::CloseHandle(file);
    fail("cannot create " + path.filename().string(), ERROR_TOO_MANY_OPEN_FILES);
  }
}

SyncedFileWriter::~SyncedFileWriter() { abandon(); }

void SyncedFileWriter::write(std::string_view data) {
  if (fd_ < 0) throw OsError("file is closed", ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. Zero bytes written
    // counts as failure, or the loop would not end.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_of(fd_), data.data(), piece, &written, nullptr) || written == 0)
      fail("write failed", ::GetLastError());
    data.remove_prefix(written);
    written_ += written;
  }
}

void SyncedFileWriter::finish() {
  if (fd_ < 0) throw OsError("file is closed", ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(handle_of(fd_))) fail("flush failed", ::GetLastError());
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same descriptor number again.
  fd_ = -1;
  if (::_close(fd) != 0) fail("close failed", ERROR_INVALID_HANDLE);
}

void SyncedFileWriter::abandon() noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

void publish_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("rename failed", ::GetLastError());
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { ::DeleteFileW(path.c_str()); }

}  // namespace quorvan
