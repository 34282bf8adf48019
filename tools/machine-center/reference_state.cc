/*
 * Keeps the machine records as one JSON document in memory, with the contents of the address books
 * in separate files beside state.json. The constructor loads or starts the document, and the two
 * lookups turn a code or token into an index into its "machines" array, which add_version() takes
 * to find the machine it changes. add_version() writes the book file but changes the document in
 * memory only, so a caller must follow it with save(), as seed() does once after its last machine.
 * The methods here do not lock mutex(); threads sharing the object must hold it around their
 * calls.
 */
#include "reference_state.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

#include "platform/atomic_file.h"

namespace quorvan::machine_center {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_STATE_BYTES = 64 * 1024 * 1024;

// Deterministic filler for generated address books (xorshift64).
std::string generated_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  // The start value must not be zero, because xorshift maps zero to zero and would fill the book
  // with zero bytes. Being fixed, it gives the same bytes, and so the same SHA-256, for the same
  // size on every run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// A missing member and one that is not a string both give the fallback, so a "code" written as a
// JSON number reads as empty.
std::string text_member(const Json& object, const char* key, const std::string& fallback = "") {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// A fresh bearer token for a seeded machine that names none.
std::string random_token() {
  // 24 random bytes become 48 hex characters.
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string text;
  // Writes the high half of each byte first, so 0xa7 becomes "a7"; a SHA-256 digest of 32 bytes
  // gives 64 lower-case characters.
  for (unsigned int i = 0; i < size; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

std::string iso_now() {
  std::time_t now = std::time(nullptr);
  // Broken down in UTC, which the literal Z in the format promises; the text takes 20 characters
  // and its terminator.
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

ReferenceState::ReferenceState(fs::path directory) : directory_(std::move(directory)) {
  fs::create_directories(directory_ / "books");
  fs::path file = directory_ / "state.json";
  if (fs::exists(file)) {
    data_ = read_strict_json(read_file_capped(file, MAX_STATE_BYTES));
  } else {
    data_ = Json::object();
  }
  // Lists absent from a loaded file are added in memory, because the const lookups below index
  // "machines" without being able to create it.
  for (const char* list : {"machines", "counter_reports", "setup_results", "ip_updates"})
    if (!data_.contains(list)) data_[list] = Json::array();
  if (!data_.contains("next_version_id")) data_["next_version_id"] = 1;
}

// The path depends on the id alone, so ids must be unique across all machines, not just within
// one.
fs::path ReferenceState::book_path(std::int64_t id) const {
  return directory_ / "books" / (std::to_string(id) + ".bin");
}

std::optional<std::size_t> ReferenceState::machine_by_code(const std::string& code) const {
  const Json& machines = data_["machines"];
  for (std::size_t i = 0; i < machines.size(); ++i)
    if (text_member(machines[i], "code") == code) return i;
  return std::nullopt;
}

std::optional<std::size_t> ReferenceState::machine_by_token(const std::string& token) const {
  // A machine without a "counter_token" reads as an empty string below, so an empty token would
  // otherwise match it.
  if (token.empty()) return std::nullopt;
  const Json& machines = data_["machines"];
  for (std::size_t i = 0; i < machines.size(); ++i)
    if (text_member(machines[i], "counter_token") == token) return i;
  return std::nullopt;
}

bool ReferenceState::expired(const Json& machine) const {
  std::string expires = text_member(machine, "expires_at");
  // The first 19 characters are the date and time down to the seconds; what follows, such as Z, is
  // ignored. A missing, shorter or unparsable value counts as not expired.
  if (expires.size() < 19) return false;
  std::tm parts{};
  if (!strptime(expires.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &parts)) return false;
  // timegm() reads the fields as UTC whatever the local time zone. A time equal to the current
  // second has not expired yet.
  return timegm(&parts) < std::time(nullptr);
}

Json ReferenceState::add_version(std::size_t index, const std::string& filename, const std::string& content_type,
                                 const std::string& content) {
  std::int64_t id = data_["next_version_id"].get<std::int64_t>();
  // The number is used up before the file is written, so a failed write does not hand the same id
  // to the next call.
  data_["next_version_id"] = id + 1;
  // The file comes before the record: if writing throws, no version points at content that was not
  // stored.
  write_file_atomically(book_path(id), content);
  Json& machine = data_["machines"][index];
  if (!machine.contains("address_books")) machine["address_books"] = Json::array();
  // Earlier versions stay in the list but lose the flag, which leaves the one added below as the
  // machine's only active version.
  for (Json& version : machine["address_books"]) version["active"] = false;
  Json version = {{"id", id},
                  {"filename", filename},
                  {"content_type", content_type},
                  {"sha256", sha256_hex(content)},
                  {"size_bytes", content.size()},
                  {"uploaded_at", iso_now()},
                  {"active", true}};
  machine["address_books"].push_back(version);
  return version;
}

void ReferenceState::seed(const Json& document) {
  if (!document.is_object() || !document.contains("machines") || !document["machines"].is_array())
    throw std::runtime_error("seed file must hold {\"machines\": [...]}");
  for (const Json& entry : document["machines"]) {
    if (!entry.is_object() || text_member(entry, "code").empty())
      throw std::runtime_error("every seeded machine needs a \"code\"");
    // A known code has its whole record replaced, not merged: its version list starts empty, and
    // it gets a new random token unless the seed names one. "address_book" is seed input and is
    // not kept in the record.
    Json machine = entry;
    machine.erase("address_book");
    machine["address_books"] = Json::array();
    if (!machine.contains("machine_code")) machine["machine_code"] = "MC-" + text_member(entry, "code");
    if (!machine.contains("counter_token")) machine["counter_token"] = random_token();
    if (!machine.contains("faults")) machine["faults"] = Json::array();
    std::optional<std::size_t> index = machine_by_code(text_member(entry, "code"));
    if (index) {
      data_["machines"][*index] = machine;
    } else {
      data_["machines"].push_back(machine);
      index = data_["machines"].size() - 1;
    }
    auto book = entry.find("address_book");
    // Brings the three accepted forms to one list: absent gives no versions, a single object gives
    // one, and a list is taken as it is.
    Json books = book == entry.end() ? Json::array() : book->is_array() ? *book : Json::array({*book});
    for (const Json& item : books) {
      if (!item.is_object()) throw std::runtime_error("\"address_book\" must be an object or a list of them");
      std::string content;
      // "generated_size" wins when an item carries both it and "content".
      if (item.contains("generated_size"))
        content = generated_bytes(item["generated_size"].get<std::uint64_t>());
      else
        content = text_member(item, "content");
      add_version(*index, text_member(item, "filename", "address_book.csv"),
                  text_member(item, "content_type", "text/csv"), content);
    }
  }
  // Reached only when all entries were accepted; an exception above leaves state.json as it was.
  save();
}

void ReferenceState::seed_demo_machine(const std::string& code) {
  // Goes through seed(), so calling it again for the same code replaces the demo machine and gives
  // it a new token.
  Json document = {
      {"machines",
       Json::array({{{"code", code},
                     {"machine_code", "DEMO-" + code},
                     {"machine_name", "Demo office printer"},
                     {"customer_name", "Demo Customer"},
                     {"machine_model", "IM C3000"},
                     {"serial_number", "DEMO0001"},
                     {"vendor", "Ricoh"},
                     {"location", "Front office"},
                     {"ip_address", ""},
                     {"printer_id", 1001},
                     {"metadata", {{"site", "demo"}}},
                     {"address_book",
                      {{"filename", "address_book.csv"},
                       {"content", "name,email,folder\nReception,reception@example.test,\\\\pc\\ScanFolder\n"}}}}})}};
  seed(document);
}

void ReferenceState::save() { write_file_atomically(directory_ / "state.json", write_state_json(data_)); }

}  // namespace quorvan::machine_center
