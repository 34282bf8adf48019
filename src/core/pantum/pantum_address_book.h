#pragma once

// Wire formats of the Pantum CM230 web address book (scan-to-SMB destinations): the address-book
// page, the omval-encoded entry that SetProperties.cgi takes, the property name and the save
// answer. Pure functions over text; the exchange itself is in core/pantum_scan_destination.h.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* PANTUM_ADDRESS_BOOK_PATH = "/shtml/omWifiScanDB.shtml?SMBINFO";
inline constexpr const char* PANTUM_SET_PROPERTIES_PATH = "/SetProperties.cgi";
inline constexpr std::size_t PANTUM_ADDRESS_BOOK_CAPACITY = 60;
inline constexpr std::size_t MAX_PANTUM_ADDRESS_BOOK_BYTES = 262144;
inline constexpr unsigned MAX_PANTUM_RECORD_NUMBER = 255;

// The address book could not be read from a page the device answered.
class PantumAddressBookError : public ValueError {
 public:
  using ValueError::ValueError;
};

// One SMB destination as the device lists it (the members this product reads; the device may
// list more).
struct PantumAddressBookEntry {
  std::string name;
  std::string addr;       // SMB server
  std::string path;       // "/" + share
  std::string port;
  std::string anony;      // "0": log on with user and pswd
  std::string user;
  std::string pswd;
  std::string record_id;  // the device's record number, as text

  bool operator==(const PantumAddressBookEntry&) const = default;
};

// The seven values written for one destination, in the device's order.
struct PantumEntryValues {
  std::string name;
  std::string addr;
  std::string path;
  std::string port = "445";
  std::string anony = "0";
  std::string user;
  std::string pswd;

  bool operator==(const PantumEntryValues&) const = default;
};

// True when `entry` holds exactly these seven values (no case or space folding).
bool holds_values(const PantumAddressBookEntry& entry, const PantumEntryValues& values);

// The "author" header value: standard Base64 of UTF-8 "user:password".
std::string pantum_author_header(std::string_view admin_username, std::string_view admin_password);

// The entries of an address-book page: the Base64 text in
//   SN.DATA.omSmbinfoList = eval("[" + DecodeBase64('...')
// (white space allowed around "=", after "eval(" and around "+"), strictly decoded, at most
// MAX_PANTUM_ADDRESS_BOOK_BYTES, UTF-8, read as the members of a JSON array of at most
// PANTUM_ADDRESS_BOOK_CAPACITY objects whose eight listed members are strings. An empty Base64
// text is an empty address book. Throws PantumAddressBookError.
std::vector<PantumAddressBookEntry> parse_pantum_address_book(std::string_view page);

// The omval text of the values before Base64:
//   <omval#0>8<0><omval#1>name<1>...<omval#7>pswd<7>
std::string pantum_omval_text(const PantumEntryValues& values);
// The property value: Base64 of the UTF-8 omval text.
std::string encode_pantum_entry(const PantumEntryValues& values);
// The omval text back to its values; nullopt unless it is exactly the form above with a count of
// 8 (for simulators and tests).
std::optional<PantumEntryValues> decode_pantum_omval_text(std::string_view text);

// "omSmbinfoList.<record>" for a new entry, "omSmbinfoList.-<record>" to replace one.
std::string pantum_property_name(unsigned record, bool replacing);
// A record number: ASCII decimal digits with a value of at most MAX_PANTUM_RECORD_NUMBER.
std::optional<unsigned> parse_pantum_record_number(std::string_view text);

// True when the save answer acknowledges the write: Result in single or double quotes, optional
// white space, ":", optional white space and 0, bare or in matching quotes, and nothing that
// continues the number (so "01" or "0.5" is no acknowledgement).
bool is_pantum_save_acknowledged(std::string_view body);

}  // namespace quorvan
