/*
 * Keeps a JSON record of print queues, mapping each queue name to the name shown to people.
 * Reading and recording share the same checks on ownership, write permissions and layout, but
 * treat a bad record differently: reading warns and returns an empty map, while recording throws.
 * An update reads the whole record, changes one entry in memory and writes everything back.
 */
#include "core/provisioning/managed_queues.h"

#include <exception>

#include "core/runtime_paths.h"
#include "core/strict_json.h"
#include "platform/atomic_file.h"
#include "platform/file_status.h"
#include "platform/safe_file.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 1024;

bool plain_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_NAME_BYTES) return false;
  // The bytes are taken as unsigned so that UTF-8 bytes of 0x80 and above pass instead of
  // comparing as negative numbers below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Only a file that nobody but root (or this process) could have written is believed.
bool trusted_file(const std::filesystem::path& path) {
  // The parent directory is checked too, because whoever can write to it could swap the file for
  // another.
  auto file = status_without_following(path);
  auto directory = status_without_following(path.parent_path());
  return file && directory && file->kind == FileKind::regular && directory->kind == FileKind::directory &&
         owner_is_trusted(file->owner) && !file->writable_by_group_or_others() && owner_is_trusted(directory->owner) &&
         !directory->writable_by_group_or_others();
}

ManagedQueues parse(const std::string& bytes) {
  Json document = read_strict_json(bytes);
  if (!document.is_object() || document.size() != 1 || !document.contains("queues") || !document["queues"].is_array() ||
      document["queues"].size() > MAX_MANAGED_QUEUES)
    throw ValueError("invalid queue record");
  ManagedQueues queues;
  for (const Json& entry : document["queues"]) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("name") || !entry.contains("display_name") ||
        !plain_text(entry["name"]) || !plain_text(entry["display_name"]))
      throw ValueError("invalid queue record");
    // A queue name that occurs twice makes the whole record invalid, so neither display name wins
    // silently.
    if (!queues.emplace(entry["name"].get<std::string>(), entry["display_name"].get<std::string>()).second)
      throw ValueError("invalid queue record");
  }
  return queues;
}

}  // namespace

std::filesystem::path managed_queues_path(const std::optional<std::filesystem::path>& directory) {
  return (directory ? *directory : shared_state_root()) / MANAGED_QUEUES_FILE;
}

ManagedQueues read_managed_queues(const std::filesystem::path& path) {
  if (!status_without_following(path)) return {};
  try {
    if (!trusted_file(path)) throw ValueError("untrusted queue record");
    return parse(read_regular_file_without_following_links(path, MAX_MANAGED_QUEUES_BYTES));
  } catch (const std::exception&) {
    logger().warn("The record of the printer queues this program created cannot be read; it is ignored.");
    return {};
  }
}

// A record that exists but fails the checks raises an error here, so the write below never
// replaces entries that could not be read.
void record_managed_queue(const std::string& queue, const std::string& display_name, const std::filesystem::path& path) {
  if (!plain_text(Json(queue)) || !plain_text(Json(display_name))) throw ValueError("invalid queue record entry");
  ManagedQueues queues;
  if (status_without_following(path)) {
    if (!trusted_file(path)) throw RuntimeError("The printer queue record is not the service's own.");
    queues = parse(read_regular_file_without_following_links(path, MAX_MANAGED_QUEUES_BYTES));
  }
  // Assignment also covers a known queue, so a record holding 256 queues still accepts a new
  // display name for one of them but refuses a 257th queue.
  queues[queue] = display_name;
  if (queues.size() > MAX_MANAGED_QUEUES) throw RuntimeError("The printer queue record is full.");
  Json list = Json::array();
  for (const auto& [name, shown] : queues) list.push_back(Json{{"display_name", shown}, {"name", name}});
  std::string bytes = write_state_json(Json{{"queues", list}});
  if (bytes.size() > MAX_MANAGED_QUEUES_BYTES) throw RuntimeError("The printer queue record is full.");
  std::filesystem::create_directories(path.parent_path());
  // Mode 0644 leaves out write access for group and others, which trusted_file requires at the
  // next read.
  write_file_atomically(path, bytes + "\n", WriteMode::replace_existing, std::filesystem::perms(0644));
}

// Works on bytes: "Front Desk #2" becomes "Front_Desk__2", and a two-byte UTF-8 letter becomes two
// underscores. The result is therefore pure ASCII, and the cut at 127 cannot split a character.
std::string scheduler_queue_name(std::string_view display) {
  std::string out;
  for (unsigned char c : display) {
    bool refused = c < '!' || c > '~' || c == '/' || c == '\\' || c == '\'' || c == '"' || c == '?' || c == '#';
    out.push_back(refused ? '_' : static_cast<char>(c));
  }
  if (out.size() > 127) out.resize(127);
  return out;
}

std::string queue_not_managed_message(std::string_view queue) {
  return "Printer queue " + std::string(queue) + " exists and is not managed by Quorvan AI Deskwright.";
}

}  // namespace quorvan
