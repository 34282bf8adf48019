/*
 * Changes the machine profile and its private reference as one unit. A commit writes the old
 * contents of both files to a journal, replaces the profile, then the reference, and removes the
 * journal last, so a journal on disk means an unfinished change that recovery undoes by restoring
 * both files. Loading, committing and the start-up cleanup take the same recursive lock and run
 * that recovery first. The sync feeds the commit: it fetches the bootstrap answer, checks it,
 * downloads an address book if one is offered, and returns only the public form of the profile.
 */
#include "service/profile_transaction.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "core/machine_center/machine_profile.h"
#include "core/automation/printer_config_schema.h"
#include "core/runtime_paths.h"
#include "core/protocol/service_results.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/synced_file.h"
#include "service/service_config.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
std::function<void(int)> commit_step_hook;

// Copies the hook under the mutex and calls it after releasing it, so a hook may replace itself
// through set_profile_commit_step_hook without deadlocking.
void commit_step(int step) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = commit_step_hook;
  }
  if (hook) hook(step);
}

void ensure_profile_deadline(const Deadline& deadline, double reserve) {
  // Having exactly the reserve left already counts as too late; with a reserve of 0.0 the call
  // fails once no time remains.
  if (deadline.remaining() <= reserve) throw TimeoutError(PROFILE_UPDATE_TIMEOUT_MESSAGE);
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes need 8 characters.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Standard base64 with padding; anything that does not re-encode to the same text is refused.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ==" decodes
  // to 3 bytes, loses 2 and leaves "M".
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(written) - padding);
  // The decoder ignores leftover bits and surrounding white space. "TR==" also decodes to "M", but
  // that encodes back to "TQ==", so it is refused.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

// The file's bytes (at most cap + 1 read), or none when it does not exist.
std::optional<std::string> read_existing(const fs::path& path, std::size_t cap) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) {
    // Only a missing file counts as absent. Another error must throw, or a commit would journal an
    // unreadable file as one that never existed and a rollback would delete it.
    if (errno == ENOENT) return std::nullopt;
    throw OsError("State file could not be read.", errno);
  }
  std::string data;
  char buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    data.append(buffer, got);
    // Too much data is returned, not refused: the result can pass the cap by up to one buffer, and
    // the callers that use the content compare its size with their limit.
    if (data.size() > cap) break;
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw OsError("State file could not be read.", EIO);
  return data;
}

void remove_existing(const fs::path& path) {
  // Removing a file that is already gone sets no error, so a repeated recovery gets past this
  // step.
  std::error_code error;
  fs::remove(path, error);
  if (error) throw OsError("State file could not be removed.", error.value());
}

// `permissions`: the shared profile stays readable by the users' windows, the reference is the
// service's alone.
void restore_file(const fs::path& path, bool existed, const std::string& content, fs::perms permissions) {
  // A file that did not exist before the change is removed, not left behind empty.
  if (!existed) {
    remove_existing(path);
    return;
  }
  fs::path temporary = path;
  temporary += ROLLBACK_SUFFIX;
  try {
    SyncedFileWriter writer(temporary, permissions);
    writer.write(content);
    writer.finish();
    publish_file(temporary, path);
  } catch (...) {
    // The rethrow keeps recover_profile_transaction_locked from reaching its last step, so the
    // journal stays for another attempt.
    remove_file_quietly(temporary);
    throw;
  }
  remove_file_quietly(temporary);
}

// Both files as they were before a change. The flags are needed because empty content alone cannot
// tell an empty file from an absent one.
struct Journal {
  bool profile_existed = false;
  std::string profile_content;
  bool reference_existed = false;
  std::string reference_content;
};

// Checks the whole journal before the caller touches either file; the defects found here share one
// error, and nothing is restored from a partly valid journal.
Journal parse_journal(const std::string& bytes) {
  auto invalid = [] { return ProfileTransactionError(INVALID_JOURNAL_MESSAGE); };
  if (bytes.size() > MAX_PROFILE_JOURNAL_BYTES) throw invalid();
  Json value;
  try {
    value = read_strict_json(bytes);
  } catch (const JsonReadError&) {
    throw invalid();
  }
  static const std::set<std::string> keys = {"version", "profile_existed", "profile_content", "reference_existed",
                                             "reference_content"};
  // The same number of members, with each key known, means exactly these five keys: a missing one
  // cannot hide behind an extra one.
  if (!value.is_object() || value.size() != keys.size()) throw invalid();
  for (const auto& [key, member] : value.items())
    if (!keys.contains(key)) throw invalid();
  if (!value["version"].is_number_integer() || value["version"].get<std::int64_t>() != 1) throw invalid();
  if (!value["profile_existed"].is_boolean() || !value["reference_existed"].is_boolean()) throw invalid();
  if (!value["profile_content"].is_string() || !value["reference_content"].is_string()) throw invalid();
  Journal journal;
  journal.profile_existed = value["profile_existed"].get<bool>();
  journal.reference_existed = value["reference_existed"].get<bool>();
  auto profile = base64_decode(value["profile_content"].get_ref<const std::string&>());
  auto reference = base64_decode(value["reference_content"].get_ref<const std::string&>());
  if (!profile || !reference) throw invalid();
  if (profile->size() > MAX_JOURNAL_PROFILE_BYTES || reference->size() > MAX_PROFILE_REFERENCE_BYTES) throw invalid();
  // A file marked absent must carry no content, which is how commit_profile_and_reference writes
  // it; a contradiction makes the journal invalid.
  if ((!journal.profile_existed && !profile->empty()) || (!journal.reference_existed && !reference->empty()))
    throw invalid();
  journal.profile_content = std::move(*profile);
  journal.reference_content = std::move(*reference);
  return journal;
}

// A value turned into trimmed text; integers in decimal; anything else none.
std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return strip_unicode_space(value.get_ref<const std::string&>());
  // The number 42 and the text "42" give the same result, so an identifier compares equal in
  // either form.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// Text without a code point length gets the largest size and so fails the upper limits it is
// compared with.
std::size_t length_of(const std::string& text) { return code_point_length(text).value_or(SIZE_MAX); }

// A profile without usable identifiers counts as a mismatch, not an error, so
// load_committed_machine_profile can still return it without the private fields.
bool same_identity(const Json& profile, const ProfileReference& reference) {
  try {
    return profile_identity(profile) == ProfileIdentity{reference.printer_id, reference.profile_id};
  } catch (const ProfileTransactionError&) {
    return false;
  }
}

}  // namespace

MachineCenterClient ServiceBackend::client(const std::string& counter_token) const {
  MachineCenterClientOptions options;
  options.ca_bundle = ca_bundle;
  options.counter_token = counter_token;
  return MachineCenterClient(origin, options);
}

// Recursive because load_committed_machine_profile holds it while calling load_profile_reference,
// which locks it again on the same thread.
std::recursive_mutex& profile_transaction_lock() {
  static std::recursive_mutex lock;
  return lock;
}

fs::path profile_reference_path() { return service_state_root() / PROFILE_REFERENCE_FILENAME; }
fs::path profile_journal_path() { return service_state_root() / PROFILE_JOURNAL_FILENAME; }

void set_profile_commit_step_hook(std::function<void(int)> hook) {
  std::lock_guard lock(hook_mutex);
  commit_step_hook = std::move(hook);
}

// The caller must hold profile_transaction_lock. The journal is parsed before a file is touched
// and removed only after both are restored, so an interruption in between just means the next call
// writes the same old contents again. A journal that does not parse throws, leaving both files and
// itself in place.
void recover_profile_transaction_locked() {
  auto bytes = read_existing(profile_journal_path(), MAX_PROFILE_JOURNAL_BYTES);
  if (!bytes) return;
  Journal journal = parse_journal(*bytes);
  restore_file(profile_path(), journal.profile_existed, journal.profile_content, fs::perms(0644));
  restore_file(profile_reference_path(), journal.reference_existed, journal.reference_content, fs::perms(0600));
  remove_existing(profile_journal_path());
}

namespace {

bool is_interrupted_write(const std::string& name) {
  // The length test spares a file named just ".tmp", while "a.tmp" matches.
  return name.size() > 4 && (name.ends_with(".tmp") || name.ends_with(ROLLBACK_SUFFIX));
}

// Removes the temporaries of interrupted writes directly in `directory`; the number removed.
std::size_t remove_interrupted_writes(const fs::path& directory) {
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  // A directory that cannot be opened, such as one not created yet, counts as having nothing to
  // remove.
  if (error) return 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_interrupted_write(name)) continue;
    std::error_code kind_error;
    // Looks at the entry itself, so a matching symbolic link is removed and its target is left
    // alone; a directory with a matching name stays.
    fs::file_status status = entry.symlink_status(kind_error);
    if (kind_error || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
    std::error_code remove_error;
    if (fs::remove(entry.path(), remove_error)) ++removed;
  }
  return removed;
}

}  // namespace

StartupRecovery recover_service_state_at_start(const fs::path& service_directory, const fs::path& shared_directory) {
  std::lock_guard lock(profile_transaction_lock());
  StartupRecovery outcome;
  try {
    // Asked before the recovery, because a successful recovery deletes the journal and with it the
    // evidence that there was something to roll back.
    outcome.rolled_back = read_existing(profile_journal_path(), MAX_PROFILE_JOURNAL_BYTES).has_value();
    recover_profile_transaction_locked();
  } catch (const std::exception&) {
    // The journal may have been found before the rollback failed, so the flag is taken back: an
    // outcome never reports both rolled back and failed.
    outcome.rolled_back = false;
    outcome.failed = true;
  }
  // The journal's own rollback temporaries are gone once it is; a failed rollback keeps them.
  if (!outcome.failed) {
    outcome.removed_temporaries = remove_interrupted_writes(service_directory);
    // When both paths are the same, the directory is scanned only once.
    if (shared_directory != service_directory) outcome.removed_temporaries += remove_interrupted_writes(shared_directory);
  }
  return outcome;
}

void commit_profile_and_reference(std::string_view setup_code, const Json& profile, const Deadline& deadline) {
  std::lock_guard lock(profile_transaction_lock());
  // An unfinished earlier change must be undone first; otherwise its half-written state would be
  // journaled below as the old state.
  recover_profile_transaction_locked();
  ensure_profile_deadline(deadline, 0.0);

  auto too_large = [] { return ProfileTransactionError("Existing machine profile state is too large to update safely."); };
  auto old_profile = read_existing(profile_path(), MAX_JOURNAL_PROFILE_BYTES);
  auto old_reference = read_existing(profile_reference_path(), MAX_PROFILE_REFERENCE_BYTES);
  // Refused before the journal is written, since parse_journal applies the same limits and would
  // reject a journal holding more.
  if (old_profile && old_profile->size() > MAX_JOURNAL_PROFILE_BYTES) throw too_large();
  if (old_reference && old_reference->size() > MAX_PROFILE_REFERENCE_BYTES) throw too_large();
  Json journal = Json::object();
  journal["version"] = 1;
  journal["profile_existed"] = old_profile.has_value();
  journal["profile_content"] = base64_encode(old_profile.value_or(""));
  journal["reference_existed"] = old_reference.has_value();
  journal["reference_content"] = base64_encode(old_reference.value_or(""));
  // Must be complete before either file changes, because from here on it is the only copy of the
  // old state. It stands outside the try block: if this write fails, the profile and reference are
  // still unchanged.
  atomic_write_json(profile_journal_path(), journal, deadline, STATE_PUBLISH_RESERVE_SECONDS);

  try {
    // The hook runs after the journal, after the profile and after the reference are written. An
    // exception it throws takes the same rollback path as a real failure.
    commit_step(3);
    ensure_profile_deadline(deadline, STATE_PUBLISH_RESERVE_SECONDS);
    Json stored = profile;
    // These two fields stay out of the profile, which other users can read. They go into the
    // reference below, and load_committed_machine_profile joins them again.
    stored.erase("counter_token");
    stored.erase("ip_address_url");
    save_machine_profile(stored, std::nullopt, deadline);
    commit_step(5);
    ensure_profile_deadline(deadline, STATE_PUBLISH_RESERVE_SECONDS);
    // Checked after the profile is already saved, so a bad setup code ends in the rollback below,
    // which puts the old profile back.
    if (!is_setup_code(setup_code)) throw ProfileTransactionError("Machine profile setup code is invalid.");
    auto [printer_id, profile_id] = profile_identity(profile);
    Json reference = Json::object();
    reference["printer_id"] = printer_id;
    reference["profile_id"] = profile_id;
    reference["setup_code"] = std::string(setup_code);
    for (const char* key : {"counter_token", "ip_address_url"})
      if (profile.contains(key)) reference[key] = profile[key];
    atomic_write_json(profile_reference_path(), reference, deadline, STATE_PUBLISH_RESERVE_SECONDS);
    commit_step(7);
    ensure_profile_deadline(deadline, STATE_PUBLISH_RESERVE_SECONDS);
    // The point of no return: once the journal is gone the new pair stands. Running out of time
    // just before it still rolls back both written files.
    remove_existing(profile_journal_path());
  } catch (...) {
    std::error_code error;
    // Without a journal there is nothing to undo. If the rollback itself throws, its error
    // replaces the original one.
    if (fs::exists(fs::symlink_status(profile_journal_path(), error))) recover_profile_transaction_locked();
    throw;
  }
}

ProfileReference load_profile_reference() {
  std::lock_guard lock(profile_transaction_lock());
  recover_profile_transaction_locked();
  auto invalid = [] { return ProfileTransactionError(INVALID_REFERENCE_MESSAGE); };
  auto bytes = read_existing(profile_reference_path(), MAX_PROFILE_REFERENCE_BYTES);
  // Has its own exception type so that load_committed_machine_profile can go on without a
  // reference, whereas a damaged one still fails.
  if (!bytes) throw MissingProfileReferenceError();
  if (bytes->size() > MAX_PROFILE_REFERENCE_BYTES) throw invalid();
  Json value;
  try {
    value = read_strict_json(*bytes);
  } catch (const JsonReadError&) {
    throw invalid();
  }
  if (!value.is_object()) throw invalid();
  std::set<std::string> required = {"printer_id", "profile_id", "setup_code"};
  std::set<std::string> seen;
  ProfileReference reference;
  for (const auto& [key, member] : value.items()) {
    auto text = text_of(member);
    if (!text) throw invalid();
    if (key == "counter_token") {
      reference.counter_token = *text;
    } else if (key == "ip_address_url") {
      reference.ip_address_url = *text;
    } else if (required.contains(key)) {
      seen.insert(key);
      if (key == "printer_id") reference.printer_id = *text;
      if (key == "profile_id") reference.profile_id = *text;
      if (key == "setup_code") reference.setup_code = *text;
    } else {
      throw invalid();
    }
  }
  // Being present is tracked apart from the value; an empty identifier passes here and is refused
  // by the next check.
  if (seen != required) throw invalid();
  for (const std::string* id : {&reference.printer_id, &reference.profile_id})
    if (id->empty() || length_of(*id) > 128) throw invalid();
  if (!is_setup_code(reference.setup_code)) throw invalid();
  return reference;
}

// The profile's "machine_code" serves as the profile id: printer_id 42 with machine_code "A1"
// gives "42" and "A1". A missing member and one of the wrong type both read as empty and so count
// as unavailable, while more than 128 code points counts as invalid.
ProfileIdentity profile_identity(const Json& profile) {
  auto member = [&](const char* key) -> std::string {
    if (!profile.is_object() || !profile.contains(key)) return "";
    return text_of(profile[key]).value_or("");
  };
  std::string printer_id = member("printer_id");
  std::string profile_id = member("machine_code");
  if (printer_id.empty() || profile_id.empty())
    throw ProfileTransactionError("Machine profile identifiers are unavailable.");
  if (length_of(printer_id) > 128 || length_of(profile_id) > 128)
    throw ProfileTransactionError("Machine profile identifiers are invalid.");
  return {printer_id, profile_id};
}

// Refuses unknown keys, checks the known ones and returns a copy with the address and vendor in
// canonical form. Nothing is stored here, so a refused answer leaves the committed state as it
// was.
Json validated_machine_center_bootstrap(const Json& answer, std::string_view machine_center_origin) {
  auto invalid = [] { return MachineCenterError(INVALID_BOOTSTRAP_MESSAGE); };
  auto invalid_book = [] { return MachineCenterError(INVALID_ADDRESS_BOOK_METADATA_MESSAGE); };
  // Doubles as a list of permitted keys: a field added here gets both its permission and its
  // maximum length.
  static const std::map<std::string, std::size_t> text_limits = {
      {"counter_token", 1024},  {"machine_name", 256},       {"machine_uuid", 128},      {"counters_url", 2048},
      {"setup_results_url", 2048}, {"ip_address_url", 2048}, {"customer_name", 128},     {"machine_model", 128},
      {"location", 128},        {"serial_number", 64},       {"expires_at", 64},         {"code_created_at", 64},
      {"printer_created_at", 64}, {"printer_updated_at", 64},
  };
  static const std::set<std::string> other_keys = {"machine_code", "code", "printer_id", "vendor",
                                                   "ip_address",   "metadata", "address_book"};
  if (!answer.is_object()) throw invalid();
  for (const auto& [key, value] : answer.items())
    if (!other_keys.contains(key) && !text_limits.contains(key)) throw invalid();

  auto code_text = answer.find("machine_code");
  if (code_text == answer.end() || !code_text->is_string()) throw invalid();
  const auto& machine_code = code_text->get_ref<const std::string&>();
  // Surrounding white space is refused, not trimmed, so the code used later is exactly the one
  // received.
  if (!is_printable_text_of_length(machine_code, 1, 64) || strip_unicode_space(machine_code) != machine_code)
    throw invalid();

  if (auto code = answer.find("code"); code != answer.end() && !code->is_null())
    if (!code->is_string() || !is_setup_code(code->get_ref<const std::string&>())) throw invalid();

  auto printer_id = answer.find("printer_id");
  if (printer_id == answer.end() || !(printer_id->is_number_integer() || printer_id->is_string())) throw invalid();
  std::string printer_text = printer_id->is_string() ? printer_id->get<std::string>() : printer_id->dump();
  if (!is_printable_text_of_length(printer_text, 1, 64)) throw invalid();

  Json vendor = answer.contains("vendor") ? answer["vendor"] : Json(nullptr);
  // Changes only the spelling of the three listed names, so "RICOH" becomes "Ricoh"; other text
  // goes unchanged to the payload validator.
  if (vendor.is_string()) {
    std::string folded = case_fold(vendor.get_ref<const std::string&>());
    for (const char* name : {"Ricoh", "Canon", "Pantum"})
      if (folded == case_fold(name)) vendor = name;
  }
  Json patch = Json::object();
  patch["provision_mode"] = "vendor_tcpip";
  Json address = answer.contains("ip_address") ? answer["ip_address"] : Json(nullptr);
  // Null and "" both mean no address. It is then left out of the patch and comes back as "" in the
  // result; the vendor is treated the same way.
  bool has_address = !address.is_null() && !(address.is_string() && address.get_ref<const std::string&>().empty());
  if (has_address) patch["printer_ip"] = address;
  bool has_vendor = !vendor.is_null() && !(vendor.is_string() && vendor.get_ref<const std::string&>().empty());
  if (has_vendor) patch["vendor"] = vendor;
  Json canonical;
  try {
    canonical = validate_printer_payload(patch, true, machine_center_origin);
  } catch (const ConfigSchemaError&) {
    throw invalid();
  }

  for (const auto& [key, limit] : text_limits) {
    auto value = answer.find(key);
    // These fields are optional: absent, null and, because the minimum length is 0, empty values
    // all pass.
    if (value == answer.end() || value->is_null()) continue;
    if (!value->is_string() || !is_printable_text_of_length(value->get_ref<const std::string&>(), 0, limit))
      throw invalid();
  }

  if (auto metadata = answer.find("metadata"); metadata != answer.end() && !metadata->is_null()) {
    if (!metadata->is_object()) throw invalid();
    if (metadata->dump(-1, ' ', true).size() > 16384) throw invalid();
  }

  if (auto book = answer.find("address_book"); book != answer.end() && !book->is_null()) {
    static const std::set<std::string> book_keys = {"id",           "sha256",       "size_bytes",       "uploaded_at",
                                                    "content_type", "download_url", "original_filename"};
    if (!book->is_object()) throw invalid_book();
    for (const auto& [key, value] : book->items())
      if (!book_keys.contains(key)) throw invalid_book();
    if (auto url = book->find("download_url"); url != book->end() && !url->is_null())
      if (!url->is_string() || !is_printable_text_of_length(url->get_ref<const std::string&>(), 1, 2048))
        throw invalid_book();
    if (auto size = book->find("size_bytes"); size != book->end() && !size->is_null()) {
      if (!size->is_number_integer()) throw invalid_book();
      auto bytes = size->get<std::int64_t>();
      // The upper bound is 32 MiB (32 * 1024 * 1024), and a size of 0 is refused.
      if (bytes < 1 || bytes > 33554432) throw invalid_book();
    }
    if (auto digest = book->find("sha256"); digest != book->end() && !digest->is_null()) {
      if (!digest->is_string()) throw invalid_book();
      const auto& text = digest->get_ref<const std::string&>();
      // An empty digest is accepted like a missing one; otherwise it must be 64 hexadecimal digits
      // in either case.
      if (!text.empty()) {
        if (text.size() != 64) throw invalid_book();
        for (char c : text)
          if (!std::isxdigit(static_cast<unsigned char>(c))) throw invalid_book();
      }
    }
  }

  Json checked = answer;
  for (const char* key : {"code", "code_created_at", "printer_created_at", "printer_updated_at"}) checked.erase(key);
  checked["ip_address"] = has_address ? canonical["printer_ip"] : Json("");
  checked["vendor"] = has_vendor ? canonical["vendor"] : Json("");
  return checked;
}

Json load_committed_machine_profile(std::string_view machine_center_origin) {
  // Held across both loads, so that another thread's commit cannot slip in between and pair an old
  // profile with a new reference.
  std::lock_guard lock(profile_transaction_lock());
  recover_profile_transaction_locked();
  Json profile = load_machine_profile(std::nullopt, true, machine_center_origin);
  std::optional<ProfileReference> reference;
  try {
    reference = load_profile_reference();
  } catch (const MissingProfileReferenceError&) {
    return profile;
  }
  // The private fields are joined only when both identifiers match, so a counter token kept for
  // one machine is not attached to another's profile.
  if (!profile.empty() && same_identity(profile, *reference)) {
    profile["counter_token"] = reference->counter_token.value_or("");
    if (reference->ip_address_url) profile["ip_address_url"] = *reference->ip_address_url;
  }
  return profile;
}

Json load_profile_for_service(std::string_view machine_center_origin) {
  Json profile = load_committed_machine_profile(machine_center_origin);
  if (!profile.is_object() || profile.empty()) return Json::object();
  return public_machine_profile(profile, machine_center_origin);
}

// Takes no transaction lock during the network work; only the commit at the end does, so a slow
// download does not hold up loads in other threads.
Json sync_machine_profile_for_service(std::string_view setup_code, const Deadline& deadline,
                                      const ServiceBackend& backend) {
  MachineCenterClient client = backend.client();
  Json checked = validated_machine_center_bootstrap(client.fetch_machine_profile(setup_code, deadline), backend.origin);
  Json profile = build_machine_profile(checked, backend.origin);
  try {
    // Called only for its exception: a profile that has no valid public form is refused before a
    // download is started for it.
    public_machine_profile(profile, backend.origin);
  } catch (const ProtocolError&) {
    throw MachineCenterError(INVALID_BOOTSTRAP_MESSAGE);
  }

  // The conditional yields a temporary copy, not a reference into `checked`; binding it to a const
  // reference keeps it alive to the end of the function.
  const Json& book = checked.contains("address_book") ? checked["address_book"] : Json(nullptr);
  bool download = book.is_object() && book.contains("download_url") && book["download_url"].is_string() &&
                  !book["download_url"].get_ref<const std::string&>().empty();
  if (download) {
    AddressBookDownloadOptions options;
    auto name = book.find("original_filename");
    options.filename = name != book.end() && name->is_string() && !name->get_ref<const std::string&>().empty()
                           ? name->get<std::string>()
                           : std::string(DEFAULT_ADDRESS_BOOK_FILENAME);
    if (auto digest = book.find("sha256"); digest != book.end() && digest->is_string())
      options.expected_sha256 = digest->get<std::string>();
    if (auto size = book.find("size_bytes"); size != book.end() && size->is_number_integer())
      options.expected_size_bytes = size->get<std::int64_t>();
    fs::path directory = machine_address_book_dir(checked["machine_code"].get<std::string>());
    AddressBookDownloadResult stored = client.download_address_book(
        setup_code, book["download_url"].get<std::string>(), directory, options, deadline);
    // Built a second time because the stored path and the status text are known only after the
    // download.
    profile = build_machine_profile(checked, backend.origin, stored.path, stored.status_message());
  } else {
    profile = build_machine_profile(checked, backend.origin, std::nullopt, std::string("not downloaded"));
  }

  // Null becomes "" because load_profile_reference takes only text and integers; a null written to
  // the reference would make it invalid on the next load.
  if (checked.contains("counter_token"))
    profile["counter_token"] = checked["counter_token"].is_null() ? Json("") : checked["counter_token"];
  if (auto url = checked.find("ip_address_url");
      url != checked.end() && url->is_string() && !url->get_ref<const std::string&>().empty())
    profile["ip_address_url"] = client.resolve_download_url(url->get<std::string>());

  // Fails early on unusable identifiers, before a journal exists; the commit reads them only after
  // it has saved the profile.
  profile_identity(profile);
  commit_profile_and_reference(setup_code, profile, deadline);
  return public_machine_profile(profile, backend.origin);
}

}  // namespace quorvan
