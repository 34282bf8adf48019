// The scan share over Samba: smbd serves it, its settings come from the Samba configuration and
// the write check logs on through libsmbclient.
#include <dirent.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include "platform/scan_share.h"
#include "platform/shared_library.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;
constexpr int MAX_INCLUDE_DEPTH = 8;
constexpr const char* SERVER_PROGRAM = "/usr/sbin/smbd";

// Gives an empty string for text that is all white space; otherwise cuts both ends, so " /srv/x\r"
// becomes "/srv/x".
std::string trim(std::string_view text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Parameter and section names compare without case and without white space, as Samba does.
std::string normal_name(std::string_view name) {
  // Stored section names and the share being looked up must both pass through here, or they would
  // not meet in the map. Underscores are dropped as well: "Scan Folder" and "scan_folder" both
  // become "scanfolder".
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Every share's path from a Samba configuration file and the files it includes.
class SambaConfig {
 public:
  // Reads one file in two steps: joins its physical lines into logical ones, then interprets them
  // in order. A file that cannot be opened is skipped. The depth limit also ends a file that
  // includes itself: the main file is depth 0 and nothing below depth 8 is read.
  void read(const fs::path& file, int depth) {
    if (depth > MAX_INCLUDE_DEPTH) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    // The buffer is one byte over the limit so that a file that is too large shows as such; it is
    // then ignored whole rather than read in part.
    std::string text(MAX_CONFIG_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_CONFIG_BYTES) return;
    std::vector<std::string> lines;
    std::string pending;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? text.size() + 1 : end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A trailing backslash joins the next line on without a separator: "path = /srv/\" followed
      // by "Scan" becomes "path = /srv/Scan". The carriage return has to go first, or the
      // backslash would not be the last character.
      if (!line.empty() && line.back() == '\\') {
        pending += line.substr(0, line.size() - 1);
        continue;
      }
      lines.push_back(pending + line);
      pending.clear();
    }
    for (const std::string& raw : lines) {
      std::string line = trim(raw);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[') {
        auto close = line.find(']');
        // In "[Scan]" the bracket closes at index 5, so four characters from index 1 are taken. A
        // header without a closing bracket leaves the current section in force.
        if (close != std::string::npos) section_ = normal_name(line.substr(1, close - 1));
        continue;
      }
      auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string key = normal_name(line.substr(0, equals));
      std::string value = trim(line.substr(equals + 1));
      if (key == "include") {
        // Substitutions name a file per client; the scan share never lives in one.
        if (!value.empty() && value.find('%') == std::string::npos) read(value, depth + 1);
      } else if (key == "path" || key == "directory") {
        // A later path for the same section replaces an earlier one, so the order of lines and
        // includes decides.
        paths_[section_] = value;
      }
    }
  }

  // A share without a path of its own, or with an empty one, gives nullopt; the path of the
  // "global" section is not used in its place.
  std::optional<fs::path> path_of(std::string_view share) const {
    auto found = paths_.find(normal_name(share));
    if (found == paths_.end() || found->second.empty()) return std::nullopt;
    return fs::path(found->second);
  }

 private:
  // Parameters that come before the first section header are filed under this name.
  std::string section_ = "global";
  std::map<std::string, std::string> paths_;
};

// The one list of client functions in use. Both the members of SmbClientLibrary and the code that
// loads them expand from it, so a new function needs adding only here.
#define QUORVAN_SMBCLIENT_FUNCTIONS(X)                                                                    \
  X(smbc_free_context) X(smbc_getFunctionClose) X(smbc_getFunctionOpen) X(smbc_getFunctionUnlink)          \
  X(smbc_getFunctionWrite) X(smbc_getOptionUserData) X(smbc_init_context) X(smbc_new_context)              \
  X(smbc_setConfiguration) X(smbc_setDebug) X(smbc_setFunctionAuthDataWithContext)                          \
  X(smbc_setOptionFallbackAfterKerberos) X(smbc_setOptionNoAutoAnonymousLogin) X(smbc_setOptionUseKerberos) \
  X(smbc_setOptionUserData) X(smbc_setTimeout)

// The Samba client stack is large and only the write check needs it: it is loaded on first use.
struct SmbClientLibrary {
// The type comes from the libsmbclient header through decltype, which does not evaluate its
// operand, so the program gains no link-time reference to the function.
#define QUORVAN_SMBCLIENT_MEMBER(name) decltype(&::name) name = nullptr;
  QUORVAN_SMBCLIENT_FUNCTIONS(QUORVAN_SMBCLIENT_MEMBER)
#undef QUORVAN_SMBCLIENT_MEMBER
};

// The static is filled once, even when several threads arrive together, and stays valid
// afterwards. If loading throws, the static remains uninitialised and the next call tries again.
const SmbClientLibrary& smbclient_library() {
  static const SmbClientLibrary library = [] {
    const SharedLibrary& so = load_system_library("libsmbclient.so.0");
    SmbClientLibrary functions;
#define QUORVAN_SMBCLIENT_LOAD(name) functions.name = so.function<decltype(&::name)>(#name);
    QUORVAN_SMBCLIENT_FUNCTIONS(QUORVAN_SMBCLIENT_LOAD)
#undef QUORVAN_SMBCLIENT_LOAD
    return functions;
  }();
  return library;
}

struct Credentials {
  std::string account;
  std::string password;
};

// Truncates to what fits with the terminator: with size 8, at most 7 characters are copied. A size
// of zero or less writes nothing, as there is no room even for the terminator.
void copy_field(char* out, int size, const std::string& value) {
  if (size <= 0) return;
  std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// libsmbclient calls this back when it needs a logon. The credentials come from the context's user
// data, which write_test sets, so no global state is involved. The workgroup buffer is left as it
// was.
void provide_credentials(SMBCCTX* context, const char*, const char*, char*, int, char* user, int user_size,
                         char* password, int password_size) {
  auto* credentials = static_cast<Credentials*>(smbclient_library().smbc_getOptionUserData(context));
  copy_field(user, user_size, credentials->account);
  copy_field(password, password_size, credentials->password);
}

// Twelve random bytes become 24 hex digits, high half first: 0x3f adds "3" and then "f". A short
// read from getrandom counts as failure, so a partly filled buffer is never used.
std::string random_name() {
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw ScanShareError("The scan share check could not be prepared.");
  static const char* hex = "0123456789abcdef";
  std::string name = ".quorvan-scan-check-";
  for (unsigned char b : bytes) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name + ".tmp";
}

class SambaScanShare final : public ScanShareHost {
 public:
  explicit SambaScanShare(fs::path config) : config_(std::move(config)) {}

  // Looks for a process whose executable link is exactly SERVER_PROGRAM. Process directories are
  // the entries that begin with a digit; those whose link cannot be read are passed over.
  bool file_server_running() override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      char target[256] = {};
      std::string link = std::string("/proc/") + entry->d_name + "/exe";
      // readlink adds no terminator; the zeroed buffer and the byte held back supply it for
      // strcmp.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::strcmp(target, SERVER_PROGRAM) == 0) {
        running = true;
        break;
      }
    }
    ::closedir(proc);
    return running;
  }

  bool account_enabled(std::string_view account) override {
    std::string name(account);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    // A Samba account that is disabled cannot log on, which the write check finds; here only the
    // account's expiry date counts (the share account has no password of its own to lock).
    spwd shadow{};
    spwd* shadow_found = nullptr;
    // This reuses the buffer that the strings in entry point into, so entry must not be read from
    // here on. A negative sp_expire means that no expiry date is set.
    if (::getspnam_r(name.c_str(), &shadow, buffer.data(), buffer.size(), &shadow_found) == 0 && shadow_found &&
        shadow.sp_expire >= 0) {
      // Shadow dates count days since 1970, hence the division by 86400 seconds. The expiry day
      // itself is already too late: with sp_expire 20000, the account is refused once today is
      // 20000.
      long today = static_cast<long>(std::time(nullptr) / 86400);
      if (shadow.sp_expire <= today) return false;
    }
    return true;
  }

  // Parses the configuration afresh on each call, so an edit to the file shows in the next answer.
  std::optional<fs::path> share_path(std::string_view share) override {
    SambaConfig config;
    config.read(config_, 0);
    return config.path_of(share);
  }

  // lstat does not follow a link, so a symbolic link to a directory gives false.
  bool directory_exists(const fs::path& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Proves access by doing what a scanner would: logs on as the account, creates a new file,
  // writes the content, closes it and removes it. A failure at any of these steps but the removal
  // is thrown as ScanShareError.
  void write_test(std::string_view share, std::string_view account, std::string_view password,
                  std::string_view content, double seconds) override {
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(seconds > 0.0)) throw ScanShareError("The scan share check ran out of time.");
    const SmbClientLibrary* loaded = nullptr;
    try {
      loaded = &smbclient_library();
    } catch (const SharedLibraryError& e) {
      throw ScanShareError(e.what());
    }
    const SmbClientLibrary& smb = *loaded;
    Credentials credentials{std::string(account), std::string(password)};
    SMBCCTX* context = smb.smbc_new_context();
    if (!context) throw ScanShareError("The scan share check could not be prepared.");
    smb.smbc_setDebug(context, 0);
    // The context holds only a pointer to this local object, so the context must be freed before
    // the function returns.
    smb.smbc_setOptionUserData(context, &credentials);
    smb.smbc_setFunctionAuthDataWithContext(context, provide_credentials);
    // Without this a refused logon could be retried anonymously, and a share open to guests would
    // pass the check without the account being tested.
    smb.smbc_setOptionNoAutoAnonymousLogin(context, 1);
    smb.smbc_setOptionUseKerberos(context, 0);
    smb.smbc_setOptionFallbackAfterKerberos(context, 1);
    // Rounded up so that a tiny remainder does not become 0 ms: 0.0004 s gives 1 ms, 2.5 s gives
    // 2500 ms. The cap of 600 s also keeps the product well within an int.
    smb.smbc_setTimeout(context, static_cast<int>(std::ceil(std::min(seconds, 600.0) * 1000.0)));
    if (!config_.empty() && fs::exists(config_)) smb.smbc_setConfiguration(context, config_.c_str());
    if (!smb.smbc_init_context(context)) {
      smb.smbc_free_context(context, 1);
      throw ScanShareError("The scan share check could not be prepared.");
    }
    std::string url = "smb://localhost/" + std::string(share) + "/" + random_name();
    std::string failure;
    // O_EXCL makes the open fail if the name already exists, so the check cannot overwrite or
    // later delete somebody's file.
    SMBCFILE* file = smb.smbc_getFunctionOpen(context)(context, url.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
      failure = "The scan account could not log on to the share or create a file there.";
    } else {
      ssize_t written = smb.smbc_getFunctionWrite(context)(context, file, content.data(), content.size());
      if (written != static_cast<ssize_t>(content.size())) failure = "The scan account could not write to the share.";
      // Close can report a write error that the write itself did not, so its result counts too; an
      // earlier failure keeps its own message.
      if (smb.smbc_getFunctionClose(context)(context, file) != 0 && failure.empty())
        failure = "The scan account could not write to the share.";
      smb.smbc_getFunctionUnlink(context)(context, url.c_str());
    }
    smb.smbc_free_context(context, 1);
    if (!failure.empty()) throw ScanShareError(failure);
  }

 private:
  fs::path config_;
};

}  // namespace

fs::path scan_folder_path() { return "/srv/ScanFolder"; }

// The caller's path wins, then QUORVAN_SAMBA_CONFIG if it is absolute, then the usual Samba
// location. A relative or empty value in the variable is ignored.
std::unique_ptr<ScanShareHost> create_scan_share_host(const fs::path& sharing_config) {
  fs::path config = sharing_config;
  if (config.empty()) {
    const char* named = std::getenv("QUORVAN_SAMBA_CONFIG");
    config = named && named[0] == '/' ? fs::path(named) : fs::path("/etc/samba/smb.conf");
  }
  return std::make_unique<SambaScanShare>(std::move(config));
}

}  // namespace quorvan
