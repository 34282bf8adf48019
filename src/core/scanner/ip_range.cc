/*
 * Turns text holding one IPv4 address, a slash block or a dashed range into a list of dotted
 * addresses. parse_ip_range picks the form by looking for '/' first and '-' second, has parse_ipv4
 * turn addresses into integers with the first octet highest, and lets span expand the two ends.
 * Malformed text gives an empty list just as blank text does, so callers cannot tell them apart by
 * the result.
 */
#include "core/scanner/ip_range.h"

#include <charconv>

namespace quorvan {
namespace {

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Leading zeros pass here, so a prefix of "024" reads as 24; parse_ipv4 refuses them itself.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned maximum) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > maximum) return std::nullopt;
  return value;
}

std::vector<std::string> span(std::uint64_t first, std::uint64_t last) {
  std::vector<std::string> out;
  for (std::uint64_t a = first; a <= last; ++a) out.push_back(format_ipv4(static_cast<std::uint32_t>(a)));
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Leading zeros are refused: they read as octal in some tools.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto octet = parse_decimal(part, 255);
    // An empty part, as in "1..2.3", fails in parse_decimal, and a fifth part is refused before it
    // can shift out the first octet.
    if (!octet || ++parts > 4) return std::nullopt;
    address = (address << 8) | *octet;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::vector<std::string> parse_ip_range(std::string_view text) {
  text = trim(text);
  if (text.empty()) return {};
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    auto base = parse_ipv4(text.substr(0, slash));
    std::string_view prefix_text = text.substr(slash + 1);
    if (prefix_text.find_first_not_of("0123456789") != std::string_view::npos) return {};
    auto prefix = parse_decimal(prefix_text, 32);
    // The widest block taken is /22, which has 1024 addresses and lists 1022.
    if (!base || !prefix || *prefix < 22) return {};
    std::uint64_t size = std::uint64_t{1} << (32 - *prefix);
    std::uint64_t network = *base & ~static_cast<std::uint32_t>(size - 1);
    // /31 and /32 keep all their addresses; dropping the first and last would leave nothing of a
    // /31.
    if (*prefix >= 31) return span(network, network + size - 1);
    return span(network + 1, network + size - 2);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto start = parse_ipv4(trim(text.substr(0, dash)));
    std::string_view right = trim(text.substr(dash + 1));
    if (!start) return {};
    std::optional<std::uint32_t> end;
    if (right.find('.') != std::string_view::npos) {
      end = parse_ipv4(right);
    } else if (right.find_first_not_of("0123456789") == std::string_view::npos) {
      if (auto octet = parse_decimal(right, 255)) end = (*start & 0xFFFFFF00u) | *octet;
    }
    if (!end || *end < *start || *end - *start + 1 > MAX_SCAN_ADDRESSES) return {};
    return span(*start, *end);
  }
  auto single = parse_ipv4(text);
  if (!single) return {};
  return {format_ipv4(*single)};
}

}  // namespace quorvan
