#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/installation_settings.h"
#include "core/settings_failure.h"
#include "core/strict_json.h"

namespace quorvan {
namespace {

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Every directory above the file must be root's and closed to writers other than root (a
// sticky directory such as /tmp only lets owners rename their own entries).
bool ancestors_protected(const std::filesystem::path& file) {
  std::filesystem::path directory = std::filesystem::absolute(file).parent_path();
  while (true) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
    if (writable_by_others(info) && !(info.st_mode & S_ISVTX)) return false;
    if (directory == directory.root_path()) return true;
    directory = directory.parent_path();
  }
}

std::string read_capped(int fd) {
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
    }
    if (got == 0) return out;
    if (out.size() + static_cast<std::size_t>(got) > MAX_SETTINGS_BYTES)
      throw SettingsError("Settings file is too large.");
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The secrets beside the settings file: "secrets.json", root's alone, so that "settings.json"
// holds none and every user may read it. A user who cannot open it goes without (only the
// service uses secrets); root refuses one that others could read or change.
constexpr const char* SECRETS_FILENAME = "secrets.json";

void load_secrets(const std::filesystem::path& path, bool check_owner, Settings& settings) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == EACCES) return;
    if (errno == ELOOP) throw SettingsError("Secrets file is not a regular file.");
    throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  if (!S_ISREG(info.st_mode)) throw SettingsError("Secrets file is not a regular file.");
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 || (check_owner && (info.st_uid != 0 || !ancestors_protected(path))))
    throw SettingsError("Secrets file must be owned by root and readable only by root.");
  Json document;
  try {
    document = read_strict_json(read_capped(file.fd));
  } catch (const JsonReadError&) {
    throw SettingsError("Secrets file is not valid JSON.");
  }
  if (!document.is_object()) throw SettingsError("Secrets file must hold a JSON object.");
  for (const auto& [key, value] : document.items()) {
    if (key != "fallback_scan_password") throw SettingsError("Secrets file has an unknown member.");
    if (!value.is_string()) throw SettingsError("Secrets member " + key + " must be a string.");
    if (!value.get<std::string>().empty()) settings.fallback_scan_password = value.get<std::string>();
  }
}

}  // namespace

Settings load_settings(const std::filesystem::path& path, bool check_owner) {
  Settings settings;
  // The file is opened once, without following a link, and every check looks at what was opened.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return settings;
    if (errno == ELOOP) throw SettingsError("Settings file is not a regular file.");
    throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  if (!S_ISREG(info.st_mode)) throw SettingsError("Settings file is not a regular file.");
  if (check_owner && (info.st_uid != 0 || writable_by_others(info) || !ancestors_protected(path)))
    throw SettingsError("Settings file must be owned by root and writable only by root.");

  Json document;
  try {
    document = read_strict_json(read_capped(file.fd));
  } catch (const JsonReadError&) {
    throw SettingsError("Settings file is not valid JSON.");
  }
  if (!document.is_object()) throw SettingsError("Settings file must hold a JSON object.");

  for (const auto& [key, value] : document.items()) {
    std::string* field = settings_member(settings, key);
    // Member names are printed only when they are plain printable ASCII.
    if (!field) {
      bool plain = !key.empty() && key.size() <= 64;
      for (char c : key) plain = plain && c > 0x20 && c < 0x7f;
      throw SettingsError(plain ? "Settings file has an unknown member: " + key
                                : std::string("Settings file has an unknown member."));
    }
    if (!value.is_string()) throw SettingsError("Settings member " + key + " must be a string.");
    *field = value.get<std::string>();
  }
  bool readable_by_others = (info.st_mode & S_IROTH) || ((info.st_mode & S_IRGRP) && info.st_gid != 0);
  if (!settings.fallback_scan_password.empty() && readable_by_others)
    throw SettingsError("Settings file holds a secret and must not be readable by other users.");
  load_secrets(path.parent_path() / SECRETS_FILENAME, check_owner, settings);
  return settings;
}

Settings load_installation_settings() { return load_settings(); }

}  // namespace quorvan
