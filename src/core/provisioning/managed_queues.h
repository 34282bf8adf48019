#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// The print queues this program created, each under the queue name the scheduler keeps (the key)
// with the name the program gave it and shows people. The service alone writes the record, a
// root-owned state file that everyone may read (it holds no secret).
using ManagedQueues = std::map<std::string, std::string>;  // queue name -> the program's name

inline constexpr const char* MANAGED_QUEUES_FILE = "printer_queues.json";
inline constexpr std::size_t MAX_MANAGED_QUEUES_BYTES = 262144;
inline constexpr std::size_t MAX_MANAGED_QUEUES = 256;

// The record's place: MANAGED_QUEUES_FILE in the shared state directory (`directory` when given).
std::filesystem::path managed_queues_path(const std::optional<std::filesystem::path>& directory = std::nullopt);

// The record, or an empty one when it is missing. A record that is not a plain file owned by root
// (or by this process when it is not root) and closed to writes by others, or that is not exactly
// {"queues": [{"name", "display_name"}...]} within its caps, counts as empty (with a warning).
ManagedQueues read_managed_queues(const std::filesystem::path& path = managed_queues_path());

// Adds or updates one queue in the record (written whole: temporary file, flush, rename; 0644).
// Throws OsError or RuntimeError when it cannot be written.
void record_managed_queue(const std::string& queue, const std::string& display_name,
                          const std::filesystem::path& path = managed_queues_path());

// Records one queue the program created or updated, with the name it gave it.
using QueueRecorder = std::function<void(const std::string& queue, const std::string& display_name)>;

// The name the scheduler gives a queue created under `display`: every character it refuses
// becomes an underscore and the name keeps at most 127 bytes (as the printing script does).
std::string scheduler_queue_name(std::string_view display);

// The message for a queue of that name that belongs to somebody else.
std::string queue_not_managed_message(std::string_view queue);

}  // namespace quorvan
