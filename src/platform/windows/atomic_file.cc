/*
 * Writes a file so that its new contents appear in one step: the bytes go to a randomly named
 * temporary file beside the destination, are flushed to disk, and the file is then renamed into
 * place. Once the temporary file exists, any failure closes and deletes it before the error goes
 * on to the caller.
 */
#include "platform/atomic_file.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
  throw OsError(what + ": Windows error " + std::to_string(code), static_cast<int>(code));
}

std::wstring random_suffix() {
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    fail("cannot draw a temporary name", ERROR_GEN_FAILURE);
  std::wstring out;
  // Room for two hex digits and the terminating null; eight random bytes give a suffix of sixteen
  // digits.
  wchar_t digit[3];
  for (unsigned char byte : bytes) {
    std::swprintf(digit, 3, L"%02x", byte);
    out += digit;
  }
  return out;
}

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() { close(); }
  void close() {
    if (value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    value = INVALID_HANDLE_VALUE;
  }
};

}  // namespace

// The temporary file takes the directory's inherited access list; `permissions` has no
// counterpart here.
void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteMode mode,
                           std::filesystem::perms) {
  // A bare file name has no parent, so the current directory stands in. The temporary file shares
  // the destination's directory because the move below does not allow copying and so cannot cross
  // volumes.
  std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  std::wstring destination = path.wstring();
  std::wstring temporary;
  Handle file;
  for (int attempt = 0; attempt < 16 && file.value == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = (directory / (L"." + path.filename().wstring() + L"." + random_suffix())).wstring();
    file.value = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    // CREATE_NEW refuses a name already in use; only that case draws another suffix, up to 16
    // times, and other errors end the attempt at once.
    if (file.value == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      fail("cannot create temporary file", ::GetLastError());
  }
  if (file.value == INVALID_HANDLE_VALUE) fail("cannot create temporary file", ERROR_FILE_EXISTS);
  try {
    while (!data.empty()) {
      // WriteFile counts in 32 bits, so longer data goes out in pieces of at most 1 GiB.
      DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file.value, data.data(), piece, &written, nullptr) || written == 0)
        fail("write failed", ::GetLastError());
      data.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.value)) fail("flush failed", ::GetLastError());
    // The handle was opened without any sharing, so the rename would be refused while it is still
    // open.
    file.close();
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (mode == WriteMode::replace_existing) flags |= MOVEFILE_REPLACE_EXISTING;
    if (!::MoveFileExW(temporary.c_str(), destination.c_str(), flags)) {
      DWORD code = ::GetLastError();
      if (mode == WriteMode::create_only && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS))
        throw FileExistsError("destination exists");
      fail("rename failed", code);
    }
  } catch (...) {
    file.close();
    ::DeleteFileW(temporary.c_str());
    throw;
  }
}

}  // namespace quorvan
