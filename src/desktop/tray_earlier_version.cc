/*
 * Decides from /proc alone whether a tray of the calling user holds a given loopback port. The
 * kernel's TCP table yields the inodes of the listening sockets, a scan of process descriptors
 * yields their owners, and a single owner is then judged by user id, executable and arguments.
 * Table parsing, argument splitting and judging work on values passed in, apart from the functions
 * that read /proc. The steps are separate reads and not one snapshot, so a process may end in
 * between; its data is then missing and the answer is false.
 */
#include "desktop/tray_earlier_version.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "desktop/loopback_socket.h"
#include "platform/process_launch.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The table prints the socket state as two hex digits; 0A is 10, the kernel's TCP_LISTEN.
constexpr const char* LISTEN_STATE = "0A";

// At most `cap` bytes of a /proc file; nullopt when it cannot be read or holds more.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t cap) {
  // O_NOFOLLOW concerns the last component only, so /proc/net/tcp opens although /proc/net is
  // itself a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Files in /proc generally report a size of 0, so the cap can only be applied to the bytes as
    // they arrive.
    if (content.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

std::optional<std::string> read_link(const std::string& path, std::size_t cap) {
  // readlink cuts a long target without saying so. The spare byte reveals it: with a cap of 64 the
  // buffer has 65 bytes, and a result of 65 is refused.
  std::string target(cap + 1, '\0');
  ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) > cap) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The real user id from /proc/<pid>/status.
long process_uid(pid_t process_id) {
  auto status = read_proc_file("/proc/" + std::to_string(process_id) + "/status", 65'536);
  if (!status) return -1;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The line lists the real, effective, saved and file system ids in that order, so the first
    // number is the real one.
    std::istringstream fields(line.substr(4));
    long uid = -1;
    if (fields >> uid) return uid;
    return -1;
  }
  return -1;
}

}  // namespace

std::vector<unsigned long> loopback_listener_inodes(std::string_view table, std::uint16_t port) {
  char wanted[32];
  // The table shows the address as the raw 32-bit value in network byte order and the port as a
  // plain number. On a little-endian machine port 48732 gives 0100007F:BE5C.
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", htonl(INADDR_LOOPBACK), port);
  std::vector<unsigned long> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth word, because the two queue sizes are joined by a colon into one
    // word, as are the timer fields.
    if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    // Nineteen digits fit a 64-bit unsigned long, so stoul below cannot overflow there.
    if (state != LISTEN_STATE || !all_digits(inode) || inode.size() > 19) continue;
    // The address is the kernel's 32-bit value in hex, so compare case-blind.
    if (ascii_lower(local_end) != ascii_lower(wanted)) continue;
    unsigned long number = std::stoul(inode);
    if (number != 0) inodes.push_back(number);
  }
  return inodes;
}

std::optional<std::vector<std::string>> split_process_arguments(std::string_view cmdline) {
  // The required final zero byte guarantees that each find below succeeds. "/a" and "tray", each
  // with its zero byte, make 8 bytes; start moves from 0 to 3 to 8, and two arguments result.
  if (cmdline.empty() || cmdline.size() > MAX_COMMAND_LINE_BYTES || cmdline.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    arguments.emplace_back(cmdline.substr(start, end - start));
    if (arguments.size() > MAX_COMMAND_LINE_ARGUMENTS) return std::nullopt;
    start = end + 1;
  }
  return arguments;
}

bool plausible_tray_image(const fs::path& image, const fs::path& own_executable) {
  if (image.empty() || !image.is_absolute()) return false;
  // The program's own path is accepted whatever its file name, so a renamed executable still
  // recognises its own kind.
  if (!own_executable.empty() && image.lexically_normal() == own_executable.lexically_normal()) return true;
  std::string name = ascii_lower(image.filename().string());
  // quorvan.exe is cut from 11 to 7 characters and matches, while a file named just .exe keeps its
  // name.
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "quorvan" || name.starts_with("quorvan_ai_deskwright");
}

bool is_earlier_tray_process(const ProcessIdentity& process, long caller_uid, const fs::path& own_executable) {
  // An unreadable user id is -1; refusing negative callers keeps two unknown ids from counting as
  // equal.
  if (caller_uid < 0 || process.uid != caller_uid) return false;
  if (!plausible_tray_image(process.image, own_executable)) return false;
  if (process.arguments.size() != 2) return false;
  // A process started by a bare name such as quorvan fails here, since its first argument is not
  // the full image path.
  if (fs::path(process.arguments[0]).lexically_normal() != process.image.lexically_normal()) return false;
  return ascii_lower(process.arguments[1]) == "tray";
}

std::optional<ProcessIdentity> read_process_identity(pid_t process_id) {
  if (process_id <= 0) return std::nullopt;
  std::string base = "/proc/" + std::to_string(process_id);
  ProcessIdentity identity;
  identity.uid = process_uid(process_id);
  auto image = read_link(base + "/exe", MAX_IMAGE_PATH_CHARACTERS);
  auto cmdline = read_proc_file(base + "/cmdline", MAX_COMMAND_LINE_BYTES);
  if (identity.uid < 0 || !image || !cmdline) return std::nullopt;
  auto arguments = split_process_arguments(*cmdline);
  if (!arguments) return std::nullopt;
  identity.image = *image;
  identity.arguments = std::move(*arguments);
  return identity;
}

std::vector<pid_t> socket_owner_processes(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::set<pid_t> owners;
  DIR* processes = ::opendir("/proc");
  if (!processes) return {};
  while (dirent* entry = ::readdir(processes)) {
    std::string_view name(entry->d_name);
    // Numeric names are process ids. At most nine digits keeps the value within a 32-bit pid_t.
    if (!all_digits(name) || name.size() > 9) continue;
    std::string fd_directory = "/proc/" + std::string(name) + "/fd";
    DIR* descriptors = ::opendir(fd_directory.c_str());
    if (!descriptors) continue;  // another user's process, or it has ended
    while (dirent* descriptor = ::readdir(descriptors)) {
      if (!all_digits(descriptor->d_name)) continue;
      // The wanted text has at most 29 characters for a 64-bit inode, so the cap of 64 drops only
      // links that could not match.
      auto target = read_link(fd_directory + "/" + descriptor->d_name, 64);
      if (target && *target == wanted) {
        owners.insert(static_cast<pid_t>(std::stol(std::string(name))));
        // One matching descriptor settles ownership, so the rest of this process is not read.
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return {owners.begin(), owners.end()};
}

bool earlier_tray_running(std::uint16_t port) {
  try {
    auto table = read_proc_file("/proc/net/tcp", MAX_TCP_TABLE_BYTES);
    if (!table) return false;
    std::set<pid_t> owners;
    // Collected in a set, so one process holding several matching sockets still counts as a single
    // owner.
    for (unsigned long inode : loopback_listener_inodes(*table, port))
      for (pid_t owner : socket_owner_processes(inode)) owners.insert(owner);
    // No owner is found when the socket belongs to a process whose descriptors this user may not
    // list. Several owners, for instance after a fork that inherited the socket, leave it open
    // which one is the tray, so both cases answer false.
    if (owners.size() != 1 || *owners.begin() <= 0) return false;
    auto identity = read_process_identity(*owners.begin());
    if (!identity) return false;
    // With an empty path the image is judged by its file name alone.
    fs::path own = current_executable_path().value_or(fs::path());
    return is_earlier_tray_process(*identity, static_cast<long>(::getuid()), own);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvan
