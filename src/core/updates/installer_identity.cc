/*
 * Decides whether the installation on disk matches its identity file and is held by the trusted
 * owner, and runs the elevated package repair. Identity values pass two stages: reading turns the
 * file into canonical text, then validation compares it with the expected upgrade code and the
 * layout's root. The directory checks open a chain through open_checked_chain and judge owner,
 * write access and kind on the opened items. Refusals are thrown as fixed codes, which
 * repair_availability and request_msi_repair turn into results. A repair validates first, holds
 * the log root while launching, then releases it and waits.
 */
#include "core/updates/installer_identity.h"

#include <cctype>
#include <cerrno>
#include <cmath>

#include "core/strict_json.h"
#include "core/provisioning/system_tools.h"
#include "core/unicode_text.h"
#include "platform/installer_repair.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Being noreturn, it lets callers use a value straight after the check that guards it, and lets
// choose_repair_log_path end without a return.
[[noreturn]] void fail(const char* code) { throw InstallerIdentityError(code); }

bool is_braced_guid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits after the brace at index 0 put the hyphens at 9, 14, 19
    // and 24, and the closing brace at 37.
    bool hyphen_position = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_position) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The location rule: an absolute, canonical spelling of the install root itself.
fs::path checked_location(const std::string& text, const InstallationLayout& layout) {
  // The emptiness test comes first because front() needs a character. Surrounding white space is
  // refused, not trimmed away.
  if (text.empty() || strip_unicode_space(text) != text || text.find('\\') != std::string::npos ||
      text.front() != '/' || text.rfind("//", 0) == 0)
    fail("install_location_invalid");
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t at = 1;
  while (at < trimmed.size()) {
    std::size_t end = trimmed.find('/', at);
    if (end == std::string::npos) end = trimmed.size();
    std::string part = trimmed.substr(at, end - at);
    // These parts must be refused before same_path runs, since normalising would hide them:
    // "/opt/x/../app" would compare equal to "/opt/app". An empty part comes from a doubled slash;
    // trailing slashes were already dropped and are accepted.
    if (part.empty() || part == "." || part == "..") fail("install_location_noncanonical");
    at = end + 1;
  }
  fs::path root = layout.install_root();
  if (!same_path(trimmed, root)) fail("install_location_noncanonical");
  // The layout's own spelling is returned, so later code does not carry the caller's text.
  return canonical_path_text(root);
}

// Opens the chain from the layout's start to `path` and checks what every opening must show:
// the same path the system reports, no link, directories above the last component.
std::unique_ptr<OpenPathChain> open_checked_chain(const fs::path& path, const InstallationLayout& layout) {
  const std::string& text = path.native();
  if (!path.is_absolute() || text.rfind("//", 0) == 0) fail("installer_path_invalid");
  // The components are looked at as given, because canonical_path_text below would fold "." and
  // ".." away before the chain is opened.
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name == "." || name == "..") fail("installer_path_invalid");
  }
  if (text.find("//") != std::string::npos) fail("installer_path_invalid");
  std::unique_ptr<OpenPathChain> chain;
  try {
    chain = open_path_chain(layout.chain_start, canonical_path_text(path));
  } catch (const PathChainMissingError&) {
    fail("installer_path_missing");
  } catch (const ValueError&) {
    fail("installer_path_invalid");
  }
  const auto& items = chain->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PathChainItem& item = items[i];
    if (item.final_path.empty() || !same_path(item.final_path, item.path)) fail("installer_path_noncanonical");
    if (item.kind == FileKind::symbolic_link) fail("installer_path_reparse");
    // Only the end of a complete chain may be something other than a directory; in an incomplete
    // chain the final item must be a directory too. What kind the end should have is left to the
    // caller.
    bool last = i + 1 == items.size() && chain->complete();
    if (!last && item.kind != FileKind::directory) fail("installer_parent_not_directory");
  }
  return chain;
}

// Owner and write access of one opened item. Protected items may be written by their owner
// only; ancestors may be writable by others only when sticky (entries cannot then be swapped).
void check_path_security(const PathChainItem& item, bool protected_item, const InstallationLayout& layout) {
  if (item.owner != layout.trusted_owner) fail("installer_owner_invalid");
  // Group bits also carry the mask of any extended access list, so a named writer shows here.
  if (item.writable_by_group_or_others() && (protected_item || !item.sticky())) fail("installer_dacl_user_writable");
}

void check_protected_install_root(const InstallationLayout& layout) {
  try {
    fs::path root = canonical_path_text(layout.install_root());
    auto chain = open_checked_chain(root, layout);
    const auto& items = chain->items();
    if (items.back().kind != FileKind::directory) fail("installed_root_missing");
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Directories cannot have further hard links here; files can.
      if (items[i].kind != FileKind::directory && items[i].link_count != 1) fail("installed_root_hard_link");
      // Only the install root itself, the last item, is held to the protected rule; the
      // directories above it get the sticky exception.
      check_path_security(items[i], i + 1 == items.size(), layout);
    }
  } catch (const InstallerIdentityError&) {
    throw;
  } catch (const std::exception&) {
    fail("installed_root_invalid");
  }
}

void check_installed_executable(const InstallationLayout& layout) {
  try {
    fs::path root = canonical_path_text(layout.install_root());
    fs::path executable = root / INSTALLED_EXECUTABLE_NAME;
    if (!same_path(executable.parent_path(), root)) fail("installed_executable_noncanonical");
    auto chain = open_checked_chain(executable, layout);
    const auto& items = chain->items();
    int roots = 0;
    for (const auto& item : items)
      if (same_path(item.path, root)) ++roots;
    // Exactly one item must be the root, so that the item just before the executable can be taken
    // for it below.
    if (roots != 1) fail("installed_root_noncanonical");
    const PathChainItem& last = items.back();
    const PathChainItem& root_item = items[items.size() - 2];
    if (root_item.kind != FileKind::directory) fail("installed_root_missing");
    if (last.kind != FileKind::regular) fail("installed_executable_not_regular");
    if (last.link_count != 1) fail("installed_executable_hard_link");
    for (std::size_t i = 0; i < items.size(); ++i)
      check_path_security(items[i], i + 2 >= items.size(), layout);
  } catch (const InstallerIdentityError&) {
    throw;
  } catch (const std::exception&) {
    fail("installed_executable_invalid");
  }
}

// Reads the identity file through its checked chain.
Json read_identity_document(const InstallationLayout& layout) {
  std::unique_ptr<OpenPathChain> chain;
  try {
    chain = open_checked_chain(layout.identity_file, layout);
  } catch (const InstallerIdentityError& error) {
    // Only a missing path keeps a meaning of its own; the other chain refusals are reported as one
    // permissions code.
    if (error.code() == "installer_path_missing") fail("installer_identity_missing");
    fail("installer_registry_permissions");
  }
  const auto& items = chain->items();
  const PathChainItem& file = items.back();
  if (file.kind != FileKind::regular || file.link_count != 1) fail("installer_registry_permissions");
  for (const auto& item : items) {
    if (item.owner != layout.trusted_owner) fail("installer_owner_invalid");
    // Stricter than check_path_security: a sticky directory that others can write to is refused as
    // well, at any level above the file.
    if (item.writable_by_group_or_others()) fail("installer_dacl_user_writable");
  }
  std::string bytes;
  try {
    // The read goes through the chain whose items were just checked instead of opening the path by
    // name again, and stops at the size limit.
    bytes = chain->read_last(MAX_INSTALLER_IDENTITY_BYTES);
  } catch (const OsError&) {
    fail("installer_identity_malformed");
  }
  try {
    return read_strict_json(bytes);
  } catch (const JsonReadError&) {
    fail("installer_identity_malformed");
  }
}

const char* const IDENTITY_MEMBERS[] = {"ProductCode", "ProductVersion", "UpgradeCode", "InstallLocation"};

std::string identity_member(const Json& document, const char* name) {
  auto found = document.find(name);
  if (found == document.end()) fail("installer_identity_missing");
  // The type test must come first, since get_ref throws a JSON exception on a value that is not a
  // string. An absent member counts as missing, an empty one as malformed.
  if (!found->is_string() || found->get_ref<const std::string&>().empty()) fail("installer_identity_malformed");
  return found->get<std::string>();
}

std::string checked_uuid_text(const std::string& text, const char* code) {
  auto uuid = Uuid::parse(text);
  if (!uuid) fail(code);
  return uuid->text();
}

// Checks a chosen log path again: directly in the root, a well-formed name, nothing there yet.
void check_repair_log_path(const OpenPathChain& held, const fs::path& log_path, const fs::path& root) {
  if (!same_path(log_path.parent_path(), root)) fail("installer_log_outside_root");
  std::string name = log_path.filename().string();
  const std::string prefix = "repair-";
  const std::string suffix = ".log";
  // A valid name has 7 + 36 + 4 = 47 characters. The length test also keeps the substr and compare
  // calls below within the name.
  if (name.size() != prefix.size() + 36 + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    fail("installer_log_name_invalid");
  std::string uuid_text = name.substr(prefix.size(), 36);
  auto uuid = Uuid::parse(uuid_text);
  // Comparing with the parsed UUID's own text refuses other spellings, such as upper-case digits.
  if (!uuid || uuid->text() != uuid_text) fail("installer_log_name_invalid");
  try {
    if (held.entry_exists_in_last(name)) fail("installer_log_exists");
  } catch (const InstallerIdentityError&) {
    throw;
  } catch (const std::exception&) {
    fail("installer_log_invalid");
  }
}

// Picks a name that is free in the held directory but creates nothing. Names are drawn up to
// REPAIR_LOG_NAME_ATTEMPTS times; a failed lookup ends the search at once instead of counting as a
// free name.
fs::path choose_repair_log_path(const OpenPathChain& held, const fs::path& root, const UuidSource& draw) {
  for (int attempt = 0; attempt < REPAIR_LOG_NAME_ATTEMPTS; ++attempt) {
    std::string name = "repair-" + draw().text() + ".log";
    bool taken = false;
    try {
      taken = held.entry_exists_in_last(name);
    } catch (const std::exception&) {
      fail("installer_log_invalid");
    }
    if (!taken) return root / name;
  }
  fail("installer_log_exists");
}

}  // namespace

std::string canonical_path_text(const fs::path& path) {
  // Works on the text alone: links are not resolved and the disk is not touched, so "/opt/a/../b/"
  // becomes "/opt/b" whether or not it exists. The loop leaves "/" whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) { return canonical_path_text(a) == canonical_path_text(b); }

InstallerIdentity read_repair_identity(const InstallationLayout& layout) {
  Json document = read_identity_document(layout);
  if (!document.is_object()) fail("installer_identity_malformed");
  // An unknown member makes the whole document malformed. Together with the four lookups below,
  // this demands exactly the listed names.
  for (const auto& [name, value] : document.items()) {
    bool known = false;
    for (const char* member : IDENTITY_MEMBERS) known = known || name == member;
    if (!known) fail("installer_identity_malformed");
  }
  std::string product_code = identity_member(document, "ProductCode");
  std::string product_version = identity_member(document, "ProductVersion");
  std::string upgrade_code = identity_member(document, "UpgradeCode");
  std::string install_location = identity_member(document, "InstallLocation");

  InstallerIdentity identity;
  // The braces need their own test because Uuid::parse also takes unbraced text, as
  // validate_repair_identity passes it.
  if (!is_braced_guid(product_code)) fail("product_code_invalid");
  if (!is_braced_guid(upgrade_code)) fail("upgrade_code_invalid");
  identity.product_code = checked_uuid_text(product_code, "product_code_invalid");
  identity.upgrade_code = checked_uuid_text(upgrade_code, "upgrade_code_invalid");
  try {
    identity.product_version = ProductVersion::parse(product_version);
  } catch (const VersionError&) {
    fail("product_version_invalid");
  }
  identity.install_location = checked_location(install_location, layout);
  return validate_repair_identity(identity, layout);
}

// Builds a new identity from re-parsed values, so one handed in by a caller gets the same checks
// and canonical spelling as one read from the file. The disk is examined last, after the values
// have passed.
InstallerIdentity validate_repair_identity(const InstallerIdentity& identity, const InstallationLayout& layout) {
  InstallerIdentity checked;
  auto product_code = Uuid::parse(identity.product_code);
  if (!product_code || *product_code == Uuid{}) fail("product_code_invalid");
  checked.product_code = product_code->text();
  try {
    checked.product_version = ProductVersion::parse(identity.product_version.text());
  } catch (const VersionError&) {
    fail("product_version_invalid");
  }
  auto upgrade_code = Uuid::parse(identity.upgrade_code);
  auto expected = Uuid::parse(EXPECTED_UPGRADE_CODE);
  // Both sides are optionals, and upgrade_code is known to be set here, so an expected code that
  // did not parse would count as a mismatch, not a match.
  if (!upgrade_code || upgrade_code != expected) fail("upgrade_code_invalid");
  checked.upgrade_code = upgrade_code->text();
  checked.install_location = checked_location(identity.install_location.string(), layout);
  check_protected_install_root(layout);
  return checked;
}

InstallerIdentity read_installer_identity(const InstallationLayout& layout) {
  InstallerIdentity identity = read_repair_identity(layout);
  check_installed_executable(layout);
  return identity;
}

InstallerIdentity validate_installer_identity(const InstallerIdentity& identity, const InstallationLayout& layout) {
  InstallerIdentity checked = validate_repair_identity(identity, layout);
  check_installed_executable(layout);
  return checked;
}

fs::path canonical_installed_executable(const InstallationLayout& layout) {
  check_installed_executable(layout);
  return fs::path(canonical_path_text(layout.install_root())) / INSTALLED_EXECUTABLE_NAME;
}

// Runs the checks only for their exceptions; the identity is dropped and the log root chain is
// released as soon as it has passed.
std::string repair_availability(const InstallationLayout& layout) {
  try {
    read_installer_identity(layout);
    hold_protected_log_root(layout);
    return "available";
  } catch (const std::exception&) {
    return "reinstall_required";
  }
}

std::unique_ptr<OpenPathChain> hold_protected_log_root(const InstallationLayout& layout) {
  try {
    fs::path log_root = canonical_path_text(layout.installer_log_root());
    fs::path state_root = canonical_path_text(layout.machine_state_root());
    auto chain = open_checked_chain(log_root, layout);
    const auto& items = chain->items();
    auto is_protected = [&](const PathChainItem& item) {
      return same_path(item.path, log_root) || same_path(item.path, state_root);
    };
    int found = 0;
    for (const auto& item : items)
      if (is_protected(item)) ++found;
    // Both directories must appear as separate items. If the state root did not lie above the log
    // root, or both were the same path, only one item would match and the layout would be refused.
    if (found != 2) fail("installer_log_noncanonical");
    for (const auto& item : items) check_path_security(item, is_protected(item), layout);
    for (const auto& item : items) {
      if (!is_protected(item)) continue;
      if (item.kind != FileKind::directory) fail("installer_log_not_directory");
      // The bits must match exactly, so a tighter 0700 is refused here, while 0775 already failed
      // the write check above.
      if (item.access_bits != PROTECTED_LOG_DIRECTORY_ACCESS) fail("installer_log_dacl");
    }
    return chain;
  } catch (const InstallerIdentityError&) {
    throw;
  } catch (const std::exception&) {
    fail("installer_log_invalid");
  }
}

fs::path new_repair_log_path(const fs::path& root, const InstallationLayout& layout, const UuidSource& draw) {
  fs::path expected;
  try {
    expected = layout.installer_log_root();
  } catch (const std::exception&) {
    fail("installer_log_invalid");
  }
  // The caller's root is only compared; the path is built from the layout's own value. The chain
  // is released on return, so the name is known to be free only at the time of the lookup.
  if (!same_path(root, expected)) fail("installer_log_outside_root");
  auto held = hold_protected_log_root(layout);
  return choose_repair_log_path(*held, canonical_path_text(expected), draw);
}

namespace {

// The outcome of a started repair once its elevated process has been waited for.
void wait_for_repair(InstallerActionResult& result, double wait_seconds) {
  if (!result.process || !result.process_id) {
    result.result_code = "launch_failed";
    result.process.reset();
    result.process_id.reset();
    return;
  }
  // NaN, infinity, zero and negative waits all become 0 seconds, which leaves just a check of
  // whether the process has already ended.
  double seconds = std::isfinite(wait_seconds) && wait_seconds > 0.0 ? wait_seconds : 0.0;
  if (!result.process->wait_for_exit(seconds)) return;  // still running: "started"
  std::optional<int> code = result.process->exit_code();
  result.process.reset();
  result.result_code = code ? installer_repair_outcome(*code) : "launch_failed";
  if (result.result_code == "cancelled" || result.result_code == "launch_failed") result.process_id.reset();
}

}  // namespace

InstallerActionResult request_msi_repair(const std::optional<InstallerIdentity>& identity,
                                         const InstallationLayout& layout, ElevatedLauncher& launcher,
                                         const std::optional<fs::path>& package_manager, const UuidSource& draw,
                                         double wait_seconds) {
  InstallerActionResult result;
  try {
    // Nothing is launched before this passes. A given identity is validated afresh, and the
    // installed executable is not examined on either path.
    InstallerIdentity trusted = identity ? validate_repair_identity(*identity, layout) : read_repair_identity(layout);
    {
      // The chain stays open while the log name is chosen, checked again and handed to the
      // launcher, so all three steps work on the same opened directory.
      auto held = hold_protected_log_root(layout);
      fs::path root = canonical_path_text(layout.installer_log_root());
      fs::path log_path = choose_repair_log_path(*held, root, draw);
      check_repair_log_path(*held, log_path, root);
      result.log_path = log_path;
      InstallerRepairCommand repair = installer_repair_command(trusted.product_code, log_path);
      fs::path tool = package_manager ? *package_manager : system_tool_path(repair.tool);
      ElevatedLaunchResult launch = shell_execute_elevated(tool, repair.arguments, tool.parent_path(), launcher);
      result.result_code = launch.result_code;
      result.process_id = launch.process_id;
      result.os_error = launch.os_error;
      result.process = launch.process;
    }
    // The log root is released before the wait: the reinstall itself writes below it.
    if (result.result_code == "started") wait_for_repair(result, wait_seconds);
  } catch (const InstallerIdentityError&) {
    // A fresh result is returned, so a log path already stored does not appear beside a refusal.
    InstallerActionResult refused;
    refused.result_code = "reinstall_required";
    return refused;
  } catch (const OsError& error) {
    result.result_code = "launch_failed";
    result.process.reset();
    result.process_id.reset();
    // A code of 0 carries no system error, so os_error then keeps whatever it held before.
    if (error.code() != 0) result.os_error = error.code();
  } catch (const std::exception&) {
    result.result_code = "launch_failed";
    result.process.reset();
    result.process_id.reset();
  }
  // A process id is reported only for a repair that really ran. For "cancelled" or "launch_failed"
  // both the handle and the id are cleared, whichever path set the code.
  if (result.result_code != "started" && result.result_code != "completed" && result.result_code != "failed") {
    result.process.reset();
    result.process_id.reset();
  }
  return result;
}

void install_shutdown_handler(const std::function<void()>&) {}

}  // namespace quorvan
