/*
 * Runs real CUPS, Samba and IPP Everywhere daemons for tests, with their configuration and state
 * in temporary directories. enter_private_filesystem comes first, because the printer class edits
 * /etc/hosts and looks for a file under /run. Each start() writes configuration, launches through
 * start_daemon and polls with wait_until until the service answers; it returns an empty string on
 * success, otherwise the reason. The destructors end the processes through stop_daemon.
 * run_command covers short-lived client programs and collects their output.
 */
#include "support/private_daemons.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>

namespace quorvan {
namespace fs = std::filesystem;
namespace {

// The C.UTF-8 locale keeps program messages untranslated, which the text match on lpstat's output
// depends on.
const std::vector<std::pair<std::string, std::string>> BASE_ENVIRONMENT = {
    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};

// Extra environment entries are appended to the base ones. Input is closed unless the caller asks
// otherwise, so a program that reads it sees the end at once. Exceptions from starting the process
// pass through, and the callers catch them.
std::unique_ptr<ChildProcess> start_daemon(const fs::path& program, const std::vector<std::string>& arguments,
                                           const fs::path& directory,
                                           std::vector<std::pair<std::string, std::string>> environment = {},
                                           bool keep_input_open = false) {
  ProcessSpec launch;
  launch.executable = program;
  launch.arguments = arguments;
  launch.working_directory = directory;
  launch.environment = BASE_ENVIRONMENT;
  launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
  auto child = start_child_process(launch);
  if (!keep_input_open) child->close_input();
  return child;
}

// Asks politely first, then kills after 5 seconds and waits up to 5 more. A null pointer is
// accepted, so destructors can call this after a start that failed halfway, and the pointer is
// null afterwards.
void stop_daemon(std::unique_ptr<ChildProcess>& daemon) {
  if (!daemon) return;
  daemon->terminate();
  if (!daemon->wait_for_group_exit(5.0)) {
    daemon->kill();
    daemon->wait_for_group_exit(5.0);
  }
  daemon->wake_all();
  daemon.reset();
}

bool wait_until(const std::function<bool()>& ready, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check catches a condition that came true during the final sleep, and gives a zero
  // timeout a single try.
  return ready();
}

// Reads errno, so call it directly after the failing system call.
std::string mount_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies `from` to `to` (links as links). Other tests and tools change /etc while it is copied,
// so an entry that disappears between listing and copying is skipped rather than failing.
std::string copy_tree_skipping_vanished(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directory(to, error);
  if (error) return to.string() + ": " + error.message();
  fs::directory_iterator entries(from, error);
  // A source directory that vanished counts as copied and leaves an empty target behind.
  if (error) return error == std::errc::no_such_file_or_directory ? "" : from.string() + ": " + error.message();
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path source = entries->path();
    const fs::path target = to / source.filename();
    // symlink_status does not follow links, so a link to a directory is copied as a link and never
    // descended into, which also rules out endless loops.
    fs::file_status status = fs::symlink_status(source, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      return source.string() + ": " + error.message();
    }
    if (fs::is_directory(status)) {
      // The mode is set explicitly because create_directory applies the default mode reduced by
      // the umask.
      if (std::string nested = copy_tree_skipping_vanished(source, target); !nested.empty()) return nested;
      ::chmod(target.c_str(), static_cast<mode_t>(status.permissions()));
      continue;
    }
    fs::copy(source, target, fs::copy_options::copy_symlinks, error);
    if (error && error != std::errc::no_such_file_or_directory) return source.string() + ": " + error.message();
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes and the
  // error is reported here. A successful increment clears the error of an entry that was skipped.
  if (error && error != std::errc::no_such_file_or_directory) return from.string() + ": " + error.message();
  return "";
}

}  // namespace

// Gives the calling thread its own view of the mounts; threads and children created afterwards
// inherit it, while threads already running keep the old one. Call it early, before starting any.
// A failure partway returns the reason without undoing earlier steps, and the mounts disappear
// with the last process in the namespace.
std::string enter_private_filesystem() {
  if (::geteuid() != 0) return "root is needed for a private mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) return mount_error("unshare(CLONE_NEWNS)");
  // Where / is a shared mount, as is usual under systemd, the mounts below would otherwise spread
  // to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return mount_error("make / private");
  // A private copy of /etc on a memory file system (mounted on /mnt, which only this namespace
  // sees): account tools replace files by renaming inside the directory, so files cannot be
  // bound one by one.
  if (!fs::is_directory("/mnt")) return "/mnt is missing";
  if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) return mount_error("tmpfs on /mnt");
  fs::path copy = "/mnt/etc";
  if (std::string error = copy_tree_skipping_vanished("/etc", copy); !error.empty()) {
    return "cannot copy /etc: " + error;
  }
  // The copy function sets modes on nested directories alone, so the top directory gets its mode
  // here. The mask 07777 keeps the permission and special bits and drops the file type.
  struct stat st {};
  ::stat("/etc", &st);
  ::chmod(copy.c_str(), st.st_mode & 07777);
  // From here on, paths under /etc lead to the copy, so edits and renames no longer touch the
  // host's files.
  if (::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return mount_error("bind /etc");
  // An empty file system covers each directory, hiding the host's sockets, pid files and logs and
  // taking whatever the daemons write there.
  for (const char* target : {"/run", "/srv", "/var/log", "/usr/share/cups/model"}) {
    if (!fs::is_directory(target)) return std::string(target) + " is missing";
    if (::mount("tmpfs", target, "tmpfs", 0, "mode=0755") != 0) return mount_error(std::string("tmpfs on ") + target);
  }
  return "";
}

// Runs a program to its end or to the time limit. Output holds standard output followed by
// standard error, not interleaved. A program that cannot be started yields a default CommandOutput
// instead of an exception, and one that runs out of time keeps the default exit code.
CommandOutput run_command(const fs::path& program, const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment, double seconds) {
  CommandOutput result;
  std::unique_ptr<ChildProcess> child;
  try {
    child = start_daemon(program, arguments, "/", environment);
  } catch (const std::exception&) {
    return result;
  }
  std::string out, err;
  // Both streams are drained at the same time; reading one after the other could let the second
  // pipe fill and block the child. Each thread writes its own string, and both are read after the
  // joins, so no lock is needed.
  std::thread error_reader([&] {
    while (auto piece = child->read_output(OutputStream::standard_error, 4096)) {
      if (piece->empty()) break;
      err += *piece;
    }
  });
  std::thread output_reader([&] {
    while (auto piece = child->read_output(OutputStream::standard_output, 4096)) {
      if (piece->empty()) break;
      out += *piece;
    }
  });
  bool exited = child->wait_for_exit(seconds);
  // Readers stop at the end of their streams; only a child that outlived its time is cut off.
  if (!exited || !child->wait_for_group_exit(2.0)) {
    child->kill();
    child->wait_for_group_exit(2.0);
    child->wake_all();
  }
  output_reader.join();
  error_reader.join();
  result.output = out + err;
  if (exited) result.exit_code = child->exit_code().value_or(-1);
  return result;
}

bool wait_for_tcp_port(const std::string& address, int port, double seconds) {
  // Each try opens a fresh socket, because one whose connect failed should not be reused. The
  // server sees the successful probe as a connection closed without data.
  return wait_until(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return open;
      },
      seconds);
}

PrivateCups::PrivateCups() = default;
PrivateCups::~PrivateCups() { stop_daemon(daemon_); }

std::string PrivateCups::start() {
  if (!fs::exists("/usr/sbin/cupsd")) return "cupsd is not installed";
  const fs::path& root = dir_.path();
  // cupsd runs its helpers as lp, which must reach the spool and the socket.
  ::chmod(root.c_str(), 0755);
  // These directories match the paths in the two configuration files below. The mode 01777 on
  // spool/tmp lets helpers running as lp create files, while the sticky bit keeps users from
  // deleting each other's.
  for (const char* sub : {"conf", "spool", "spool/tmp", "cache", "state", "log", "run"}) fs::create_directories(root / sub);
  ::chmod((root / "spool").c_str(), 0755);
  ::chmod((root / "spool/tmp").c_str(), 01777);
  socket_ = root / "run" / "cups.sock";
  // Listening on the Unix socket alone leaves TCP port 631 free for a printer. No authentication
  // is asked for, so a test can administer queues without a password. The temporary stream closes
  // at the end of the statement, so the file is complete before cupsd reads it.
  std::ofstream(root / "conf" / "cupsd.conf") << "Listen " << socket_.string() << "\n"
                                                 "LogLevel warn\n"
                                                 "Browsing No\n"
                                                 "BrowseLocalProtocols none\n"
                                                 "DefaultAuthType None\n"
                                                 "WebInterface No\n"
                                                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  std::ofstream(root / "conf" / "cups-files.conf") << "ServerRoot " << (root / "conf").string() << "\n"
                                                   << "RequestRoot " << (root / "spool").string() << "\n"
                                                   << "TempDir " << (root / "spool/tmp").string() << "\n"
                                                   << "CacheDir " << (root / "cache").string() << "\n"
                                                   << "StateDir " << (root / "state").string() << "\n"
                                                   << "ErrorLog " << (root / "log/error_log").string() << "\n"
                                                   << "AccessLog " << (root / "log/access_log").string() << "\n"
                                                   << "PageLog " << (root / "log/page_log").string() << "\n"
                                                   << "FileDevice No\nUser lp\nGroup lp\nSystemGroup root\n";
  try {
    // With -f cupsd stays in the foreground, so the child process is the daemon itself and
    // stop_daemon reaches it.
    daemon_ = start_daemon("/usr/sbin/cupsd",
                           {"-f", "-c", (root / "conf/cupsd.conf").string(), "-s", (root / "conf/cups-files.conf").string()},
                           root);
  } catch (const std::exception& error) {
    return std::string("cannot start cupsd: ") + error.what();
  }
  // Asking the scheduler proves more than finding the socket file. The text cannot match by
  // mistake, since a stopped scheduler is reported as "is not running".
  bool ready = wait_until([&] { return client("lpstat", {"-r"}).output.find("is running") != std::string::npos; }, 15.0);
  if (!ready) {
    std::ifstream log(root / "log/error_log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return "cupsd did not come up: " + text;
  }
  return "";
}

// User commands such as lpstat are found in /usr/bin, administrative ones such as lpadmin in
// /usr/sbin. CUPS_SERVER directs them to this instance instead of the system's.
CommandOutput PrivateCups::client(const std::string& program, const std::vector<std::string>& arguments) const {
  fs::path path = fs::path("/usr/bin") / program;
  if (!fs::exists(path)) path = fs::path("/usr/sbin") / program;
  return run_command(path, arguments, {{"CUPS_SERVER", server()}});
}

PrivateSamba::PrivateSamba() = default;
PrivateSamba::~PrivateSamba() { stop_daemon(daemon_); }

std::string PrivateSamba::start() {
  if (!fs::exists("/usr/sbin/smbd")) return "smbd is not installed";
  const fs::path& root = dir_.path();
  for (const char* sub : {"private", "lock", "state", "cache", "run", "ncalrpc", "log"}) fs::create_directories(root / sub);
  config_ = root / "smb.conf";
  // Serves loopback on port 445 without NetBIOS, and keeps accounts in its own passdb file, so the
  // system's Samba users play no part. A failed login is refused rather than turned into a guest
  // session.
  std::ofstream(config_) << "[global]\n"
                            "   netbios name = QUORVANTEST\n"
                            "   workgroup = WORKGROUP\n"
                            "   server role = standalone server\n"
                            "   interfaces = lo\n"
                            "   bind interfaces only = yes\n"
                            "   smb ports = 445\n"
                            "   disable netbios = yes\n"
                            "   map to guest = never\n"
                            "   load printers = no\n"
                            "   printcap name = /dev/null\n"
                            "   disable spoolss = yes\n"
                            "   private dir = " << (root / "private").string() << "\n"
                         << "   lock directory = " << (root / "lock").string() << "\n"
                         << "   state directory = " << (root / "state").string() << "\n"
                         << "   cache directory = " << (root / "cache").string() << "\n"
                         << "   pid directory = " << (root / "run").string() << "\n"
                         << "   ncalrpc dir = " << (root / "ncalrpc").string() << "\n"
                         << "   log file = " << (root / "log/log.%m").string() << "\n"
                         << "   passdb backend = tdbsam:" << (root / "private/passdb.tdb").string() << "\n";
  try {
    // smbd in the foreground ends when its standard input closes, so the pipe stays open.
    daemon_ = start_daemon("/usr/sbin/smbd", {"--foreground", "--no-process-group", "--configfile=" + config_.string()},
                           root, {}, true);
  } catch (const std::exception& error) {
    return std::string("cannot start smbd: ") + error.what();
  }
  if (!wait_for_tcp_port("127.0.0.1", 445, 15.0)) return "smbd did not listen on port 445";
  return "";
}

CommandOutput PrivateSamba::smbclient(const std::string& share, const std::string& user, const std::string& password,
                                      const std::string& command) const {
  // A file keeps the password out of the argument list, which other processes can read. The name
  // is fixed, so calls on one instance must not overlap.
  fs::path credentials = dir_.path() / "credentials";
  {
    // The inner block closes the stream, so the contents are on file before smbclient opens it.
    std::ofstream out(credentials, std::ios::trunc);
    out << "username = " << user << "\npassword = " << password << "\ndomain = WORKGROUP\n";
  }
  ::chmod(credentials.c_str(), 0600);
  auto result = run_command("/usr/bin/smbclient",
                            {"//127.0.0.1/" + share, "--configfile=" + config_.string(), "--authentication-file=" + credentials.string(),
                             "-m", "SMB3", "-c", command});
  fs::remove(credentials);
  return result;
}

IppEverywherePrinter::IppEverywherePrinter(std::string address) : address_(std::move(address)) {}
IppEverywherePrinter::~IppEverywherePrinter() {
  // Reverse order of starting, so the message bus outlasts the daemons that were pointed at it.
  stop_daemon(daemon_);
  stop_daemon(avahi_);
  stop_daemon(bus_);
}

std::string IppEverywherePrinter::start() {
  for (const char* program : {"/usr/sbin/ippeveprinter", "/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"})
    if (!fs::exists(program)) return std::string(program) + " is not installed";
  const fs::path& root = dir_.path();
  std::string last_octet = address_.substr(address_.rfind('.') + 1);
  std::string v6 = "fd00:77::" + last_octet;
  std::string name = "quorvan-ipp-" + last_octet;
  // nodad skips duplicate address detection, so the address is usable at once. Adding an address
  // that lo already has fails.
  auto added = run_command("/usr/sbin/ip", {"-6", "addr", "add", v6 + "/128", "dev", "lo", "nodad"});
  if (added.exit_code != 0) return "cannot add " + v6 + ": " + added.output;
  {
    // The printer's host name must resolve to both addresses. Without enter_private_filesystem
    // this would append to the host's own file.
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << address_ << " " << name << "\n" << v6 << " " << name << "\n";
    if (!hosts) return "cannot extend the private /etc/hosts";
  }
  fs::path bus_socket = root / "system_bus_socket";
  // The policy lets any user own any name and talk to any other, so the daemons need no policy
  // files of their own.
  std::ofstream(root / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << bus_socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  std::ofstream(root / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                        "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  // Points both avahi-daemon and ippeveprinter at the private bus instead of the system one.
  std::vector<std::pair<std::string, std::string>> bus_environment = {
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_socket.string()}};
  try {
    bus_ = start_daemon("/usr/bin/dbus-daemon",
                        {"--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"}, root);
    // Avahi needs the bus when it starts, so the socket must exist first. An early return leaves
    // the processes already started to the destructor.
    if (!wait_until([&] { return fs::exists(bus_socket); }, 10.0)) return "the private message bus did not start";
    avahi_ = start_daemon("/usr/sbin/avahi-daemon",
                          {"--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f",
                           (root / "avahi.conf").string()},
                          root, bus_environment);
    // With /run freshly covered, this file cannot be left over from the host's own avahi-daemon.
    if (!wait_until([] { return fs::exists("/run/avahi-daemon/pid"); }, 10.0)) return "avahi-daemon did not start";
    fs::create_directories(root / "spool");
    daemon_ = start_daemon("/usr/sbin/ippeveprinter",
                           {"-p", "631", "-n", name, "-r", "off", "-d", (root / "spool").string(), "-M", "Quorvan",
                            "-m", "Test", "-f", "application/pdf,image/jpeg,image/pwg-raster", "Test Printer"},
                           root, bus_environment);
  } catch (const std::exception& error) {
    return std::string("cannot start the IPP Everywhere printer: ") + error.what();
  }
  if (!wait_for_tcp_port(address_, 631, 15.0)) return "ippeveprinter did not listen on port 631";
  return "";
}

}  // namespace quorvan
