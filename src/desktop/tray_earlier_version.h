#pragma once

// Recognises a tray of an earlier version: it listens on 127.0.0.1:TRAY_LOCK_PORT, runs for the
// caller's user from a plausible executable, and its command line is exactly that executable and
// the word "tray". The listener's owner is found through the kernel's TCP table and the socket
// descriptors of the user's processes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr std::uint16_t TRAY_LOCK_PORT = 48732;
// Bounds on what is read about other processes.
inline constexpr std::size_t MAX_TCP_TABLE_BYTES = 1'048'576;
inline constexpr std::size_t MAX_IMAGE_PATH_CHARACTERS = 32'768;
inline constexpr std::size_t MAX_COMMAND_LINE_BYTES = 65'536;
inline constexpr std::size_t MAX_COMMAND_LINE_ARGUMENTS = 16;

// The socket inodes of the rows of a /proc/net/tcp table that listen on 127.0.0.1:port; rows
// that cannot be read are skipped.
std::vector<unsigned long> loopback_listener_inodes(std::string_view table, std::uint16_t port);

// An argument vector as /proc/<pid>/cmdline holds it (each argument ends with a zero byte);
// nullopt when empty, unterminated, larger than MAX_COMMAND_LINE_BYTES or with more than
// MAX_COMMAND_LINE_ARGUMENTS arguments.
std::optional<std::vector<std::string>> split_process_arguments(std::string_view cmdline);

// What the system says about one process.
struct ProcessIdentity {
  long uid = -1;
  std::filesystem::path image;
  std::vector<std::string> arguments;
};

// Whether `image` may be a tray executable: this program's own executable, or a file named
// "quorvan" or starting with "quorvan_ai_deskwright" (letter case and a ".exe" ending ignored).
bool plausible_tray_image(const std::filesystem::path& image, const std::filesystem::path& own_executable);

// Whether the process is a tray run by `caller_uid`: a plausible image and exactly the two
// arguments image path and "tray" (any letter case).
bool is_earlier_tray_process(const ProcessIdentity& process, long caller_uid,
                             const std::filesystem::path& own_executable);

// The identity of a running process; nullopt when any part cannot be read.
std::optional<ProcessIdentity> read_process_identity(pid_t process_id);

// The processes holding the socket with `inode` among those this user may inspect.
std::vector<pid_t> socket_owner_processes(unsigned long inode);

// Whether exactly one process listens on 127.0.0.1:port and it is a tray of this user. Never
// throws: any failure answers false.
bool earlier_tray_running(std::uint16_t port = TRAY_LOCK_PORT);

}  // namespace quorvan
