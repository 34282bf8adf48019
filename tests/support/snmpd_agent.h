#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvan {

// A net-snmp snmpd child serving fixed objects on address:161 inside the test's private network.
// Objects are given as snmpd.conf lines ("override OID TYPE VALUE", "sysDescr TEXT", ...); the
// community "public" may read everything.
class SnmpdAgent {
 public:
  SnmpdAgent(std::string address, std::vector<std::string> config_lines);
  ~SnmpdAgent();
  SnmpdAgent(const SnmpdAgent&) = delete;
  SnmpdAgent& operator=(const SnmpdAgent&) = delete;

  // Starts snmpd and waits until it answers; "" on success, else why it could not.
  std::string start();
  // Datagrams the agent has logged as received since start() returned.
  std::size_t requests_received() const;
  const std::string& address() const { return address_; }

  // "override" lines of a Ricoh counter table with the given (name, value) rows, indexes 1..n.
  static std::vector<std::string> ricoh_counter_table(
      const std::vector<std::pair<std::string, long>>& rows);

 private:
  std::size_t logged_requests() const;

  std::string address_;
  std::vector<std::string> config_lines_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::size_t baseline_ = 0;
};

// Silently drops every packet that arrives for `address` (nothing answers, nothing refuses).
// "" on success, else why it could not.
std::string drop_packets_to(const std::string& address);
// Makes every address of `cidr` local to the loopback, so closed ports refuse at once and
// listeners may bind any of them. "" on success, else why it could not.
std::string make_range_local(const std::string& cidr);

}  // namespace quorvan

namespace quorvan {
// Silently drops every packet for an address of `cidr` other than those in `keep`.
std::string drop_packets_except(const std::string& cidr, const std::vector<std::string>& keep);
}  // namespace quorvan
