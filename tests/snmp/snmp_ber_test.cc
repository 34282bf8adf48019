/*
 * Checks the SNMP byte encoding in both directions: requests, integers, lengths and OIDs against
 * exact bytes, and replies against the values they should give. The three reply readers differ in
 * strictness, and the tests fix those differences: the GET reader only searches for the OID, the
 * GETNEXT reader checks the structure, and the bulk reader also compares version, community,
 * request id and error status. A refused argument is a ValueError on the encoding side, while bad
 * reply bytes give an empty optional.
 */
#include "core/snmp/snmp_ber.h"

#include <gtest/gtest.h>

#include "snmp_reply_builder.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

using test::hex_bytes;
using test::make_reply;
using test::to_hex;

const std::string SERIAL_OID = "1.3.6.1.2.1.43.5.1.1.17.1";
const std::string NAME_COLUMN = "1.3.6.1.4.1.367.3.2.1.2.19.5.1.5";
const std::string VALUE_COLUMN = "1.3.6.1.4.1.367.3.2.1.2.19.5.1.9";

TEST(SnmpBerEncoding, RequestsMatchTheirExactBytes) {
  // The second byte is the content length: 0x29 is 41, plus 2 for the header gives the 43 bytes
  // checked below, and 0x42 gives 66 + 2 = 68. In the OIDs, 1.3 packs into 40 * 1 + 3 = 0x2B, and
  // arc 367 becomes 82 6F, since 2 * 128 + 111 = 367. The 0x10 in the bulk request asks for 16
  // repetitions.
  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  } cases[] = {
      {"get serial", build_get_request(SERIAL_OID, "public", 1),
       "30 29 02 01 00 04 06 70 75 62 6C 69 63 A0 1C 02 01 01 02 01 00 02 01 00 30 11 30 0F 06 "
       "0B 2B 06 01 02 01 2B 05 01 01 11 01 05 00"},
      {"bulk of the ricoh columns", build_get_bulk_request({NAME_COLUMN, VALUE_COLUMN}, "public", 1),
       "30 42 02 01 01 04 06 70 75 62 6C 69 63 A5 35 02 01 01 02 01 00 02 01 10 30 2A 30 13 06 0F "
       "2B 06 01 04 01 82 6F 03 02 01 02 13 05 01 05 05 00 30 13 06 0F 2B 06 01 04 01 82 6F 03 02 "
       "01 02 13 05 01 09 05 00"},
      {"getnext differs from get only in the pdu tag",
       build_get_next_request(SERIAL_OID, "public", 1),
       "30 29 02 01 00 04 06 70 75 62 6C 69 63 A1 1C 02 01 01 02 01 00 02 01 00 30 11 30 0F 06 "
       "0B 2B 06 01 02 01 2B 05 01 01 11 01 05 00"},
      {"get drops non-ascii community bytes", build_get_request("1.3.6", "pub\xC3\xA9", 1),
       "30 1D 02 01 00 04 03 70 75 62 A0 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 02 2B 06 05 "
       "00"},
      {"large request id", build_get_request("1.3", "", 2147483647u),
       "30 1C 02 01 00 04 00 A0 15 02 04 7F FF FF FF 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), c.expected) << c.name;
  EXPECT_EQ(build_get_request(SERIAL_OID, "public", 1).size(), 43u);
  EXPECT_EQ(build_get_bulk_request({NAME_COLUMN, VALUE_COLUMN}, "public", 1).size(), 68u);
}

TEST(SnmpBerEncoding, IntegersLengthsAndOids) {
  // BER integers are signed, so a value whose top bit is set needs a leading 00: 128 becomes 00
  // 80, and the largest 64-bit value takes nine bytes.
  struct IntegerCase {
    std::uint64_t value;
    const char* expected;
  } integers[] = {
      {0, "02 01 00"},           {127, "02 01 7F"},       {128, "02 02 00 80"},
      {255, "02 02 00 FF"},      {256, "02 02 01 00"},    {2147483647, "02 04 7F FF FF FF"},
      {0xFFFFFFFFFFFFFFFFull, "02 09 00 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : integers) EXPECT_EQ(to_hex(ber_integer(c.value)), c.expected) << c.value;

  // Lengths up to 127 fit one byte. Above that the first byte is 0x80 plus the number of length
  // bytes, so 70000 = 0x011170 gives 83 01 11 70.
  struct LengthCase {
    std::size_t length;
    const char* expected;
  } lengths[] = {{0, "00"}, {127, "7F"}, {128, "81 80"}, {255, "81 FF"}, {256, "82 01 00"},
                 {70000, "83 01 11 70"}};
  for (const auto& c : lengths) EXPECT_EQ(to_hex(ber_length(c.length)), c.expected) << c.length;

  // An arc is split into groups of 7 bits, with the top bit set on all but the last: 40093 = 2 *
  // 16384 + 57 * 128 + 29 gives 82 B9 1D.
  EXPECT_EQ(to_hex(ber_oid_content("1.3.6.1.4.1.40093")), "2B 06 01 04 01 82 B9 1D");
  EXPECT_EQ(to_hex(ber_oid_content("1.3.6.1.4.1.367")), "2B 06 01 04 01 82 6F");
  EXPECT_EQ(to_hex(ber_oid_content("2.5")), "55");
  // The first two arcs have limits because they share one number, 40 * first + second: 1.40 would
  // be 80, the same as 2.0, and 2.48 would be 128, too big for one 7-bit group. The last entry has
  // an arc beyond 64 bits.
  for (const char* bad : {"1", "", "1.", ".1.3", "1.x.3", "3.1", "1.40", "2.48", "1..3",
                          "1.3.99999999999999999999999"})
    EXPECT_THROW(ber_oid_content(bad), ValueError) << bad;
}

TEST(SnmpBerDecoding, OidsDecodeOrAreRefused) {
  struct Case {
    const char* bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"2B 06 01 04 01 82 B9 1D", "1.3.6.1.4.1.40093"},
      {"2B", "1.3"},
      {"", std::nullopt},
      {"2B 82", std::nullopt},                // ends inside an arc
      {"2B FF FF FF FF FF FF FF FF FF FF 7F", std::nullopt},  // arc beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(decode_oid(hex_bytes(c.bytes)), c.expected) << c.bytes;
  // The second OID ends in 2 to the power of 32, so an arc kept in only 32 bits would not survive
  // the round trip.
  for (const char* oid : {"1.3.6.1.2.1.43.5.1.1.17.1", "1.3.6.1.4.1.367.3.2.1.2.19.5.1.9.4294967296"})
    EXPECT_EQ(decode_oid(ber_oid_content(oid)), oid);
}

TEST(SnmpBerDecoding, TlvReaderRefusesTruncation) {
  // A length written in more bytes than needed, as in 81 02, is accepted, provided that length and
  // content lie inside the data. The last two rows claim almost 4 GiB of content and 127 length
  // bytes, far more than is there.
  struct Case {
    const char* bytes;
    bool ok;
  } cases[] = {
      {"04 02 41 42", true},  {"04 03 41 42", false}, {"04", false},          {"", false},
      {"04 81 02 41 42", true}, {"04 82 00", false},  {"04 84 FF FF FF FF 41", false},
      {"04 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_ber_tlv(hex_bytes(c.bytes), 0).has_value(), c.ok) << c.bytes;
  EXPECT_FALSE(read_ber_tlv("\x04\x00", 5));
}

TEST(SnmpGetReply, ValueAfterTheFirstOccurrenceOfTheOid) {
  const std::string oid = "1.3.6.1.2.1.43.10.2.1.4.1.1";
  // The tag decides the sign: FF is -1 as an integer, while four FF bytes in a Counter32 are
  // 4294967295. The text case passes its length of 9, as the first NUL would otherwise end the
  // string. The UTF-8 literal is split, because B would be read as part of the hex escape.
  struct Case {
    const char* name;
    std::uint8_t tag;
    std::string content;
    std::optional<SnmpValue> expected;
  } cases[] = {
      {"integer", BER_INTEGER, hex_bytes("01 59"), SnmpValue::number(345)},
      {"negative integer", BER_INTEGER, hex_bytes("FF"), SnmpValue::number(-1)},
      {"counter32 is unsigned", BER_COUNTER32, hex_bytes("FF FF FF FF"),
       SnmpValue::unsigned_number(4294967295u)},
      {"gauge32", BER_GAUGE32, hex_bytes("00 80"), SnmpValue::unsigned_number(128)},
      {"text stripped of nul and space", BER_OCTET_STRING, std::string("ABC123\0\0 ", 9),
       SnmpValue::text("ABC123")},
      {"invalid utf-8 dropped", BER_OCTET_STRING, "A\xFF" "B", SnmpValue::text("AB")},
      {"null", BER_NULL, "", std::nullopt},
      {"counter64 is not read by get", BER_COUNTER64, hex_bytes("01"), std::nullopt},
      {"nosuchobject", 0x80, "", std::nullopt},
      {"integer beyond 64 bits", BER_INTEGER, hex_bytes("01 00 00 00 00 00 00 00 00 00"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string reply = make_reply(0, "public", 7, 0, {{oid, c.tag, c.content}});
    EXPECT_EQ(read_get_reply(reply, oid), c.expected) << c.name;
  }
  // The framing is not examined: a bare binding anywhere is enough.
  std::string bare = "junk" + ber_tlv(BER_OID, ber_oid_content(oid)) + hex_bytes("02 01 05");
  EXPECT_EQ(read_get_reply(bare, oid), SnmpValue::number(5));
  // A value running past the datagram's end, or no room for a value, gives nothing.
  std::string cut = ber_tlv(BER_OID, ber_oid_content(oid)) + hex_bytes("02 03 05");
  EXPECT_EQ(read_get_reply(cut, oid), std::nullopt);
  EXPECT_EQ(read_get_reply(ber_tlv(BER_OID, ber_oid_content(oid)) + "\x02", oid), std::nullopt);
  // Here the wanted OID is only a prefix of the one in the reply, which must not count as a match.
  EXPECT_EQ(read_get_reply(make_reply(0, "public", 7, 0, {{oid + ".5", BER_INTEGER, "\x01"}}), oid),
            std::nullopt);
}

TEST(SnmpGetNextReply, AcceptsOnlyAWellFormedResponse) {
  const std::string oid = NAME_COLUMN + ".3";
  std::string good = make_reply(0, "public", 9, 0, {{oid, BER_OCTET_STRING, "Total"}});
  auto read = read_get_next_reply(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->oid, oid);
  EXPECT_EQ(read->value, SnmpValue::text("Total"));
  // Request-id, error-status, community and trailing bytes are not examined.
  EXPECT_TRUE(read_get_next_reply(make_reply(1, "other", 1, 2, {{oid, BER_INTEGER, "\x07"}}) + "xx"));

  // A binding without a usable value, such as null or tag 0x82, refuses the whole reply here,
  // whereas the bulk reader keeps a 0x82 binding with a null value.
  struct Case {
    const char* name;
    std::string datagram;
  } refused[] = {
      {"get request pdu", make_reply(0, "public", 9, 0, {{oid, BER_INTEGER, "\x01"}}, PDU_GET)},
      {"null value", make_reply(0, "public", 9, 0, {{oid, BER_NULL, ""}})},
      {"end of mib view", make_reply(0, "public", 9, 0, {{oid, 0x82, ""}})},
      {"no bindings", make_reply(0, "public", 9, 0, {})},
      {"not a sequence", "\x04\x02" "ab"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_get_next_reply(c.datagram)) << c.name;
  // The OID's last byte, 0x86, still has its continuation bit set, so the arc never ends. The
  // integer after it is valid, which leaves the OID as the reason for the refusal.
  std::string bad_oid = ber_tlv(
      BER_SEQUENCE, ber_integer(0) + ber_tlv(BER_OCTET_STRING, "public") +
                        ber_tlv(PDU_RESPONSE, ber_integer(1) + ber_integer(0) + ber_integer(0) +
                                                  ber_tlv(BER_SEQUENCE,
                                                          ber_tlv(BER_SEQUENCE,
                                                                  hex_bytes("06 02 2B 86 02 01 01")))));
  EXPECT_FALSE(read_get_next_reply(bad_oid));
}

TEST(SnmpGetBulkReply, AcceptsOnlyTheMatchingSuccessfulResponse) {
  const std::vector<test::ReplyBinding> bindings = {
      {NAME_COLUMN + ".1", BER_OCTET_STRING, "Counter: Machine Total"},
      {VALUE_COLUMN + ".1", BER_INTEGER, hex_bytes("01 F4")},
      {NAME_COLUMN + ".2", BER_OCTET_STRING, std::string("A\xFF\0", 3)},
      {VALUE_COLUMN + ".2", BER_COUNTER64, hex_bytes("00 FF FF FF FF FF FF FF FF")},
      {NAME_COLUMN + ".3", 0x82, ""},
      {VALUE_COLUMN + ".3", BER_GAUGE32, hex_bytes("05")},
  };
  std::string good = make_reply(1, "public", 4242, 0, bindings);
  auto read = read_get_bulk_reply(good, 4242, "public");
  ASSERT_TRUE(read);
  // Bulk text gets U+FFFD (EF BF BD) for the invalid byte, where the GET reader drops it. The 0x82
  // binding stays in the list with a null value, so names and values keep their alternating
  // positions.
  std::vector<SnmpBinding> expected = {
      {NAME_COLUMN + ".1", SnmpValue::text("Counter: Machine Total")},
      {VALUE_COLUMN + ".1", SnmpValue::number(500)},
      {NAME_COLUMN + ".2", SnmpValue::text("A\xEF\xBF\xBD")},
      {VALUE_COLUMN + ".2", SnmpValue::unsigned_number(0xFFFFFFFFFFFFFFFFull)},
      {NAME_COLUMN + ".3", SnmpValue::null()},
      {VALUE_COLUMN + ".3", SnmpValue::unsigned_number(5)},
  };
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read_get_bulk_reply(make_reply(1, "public", 4242, 0, {}), 4242, "public"),
            std::vector<SnmpBinding>{});

  // The row for a binding without an OID starts as an acceptable empty reply and gets its real
  // bytes through refused[7] below, so a row added before it must move that index too.
  struct Case {
    const char* name;
    std::string datagram;
  } refused[] = {
      {"another request id", make_reply(1, "public", 4243, 0, bindings)},
      {"error status", make_reply(1, "public", 4242, 2, bindings)},
      {"version 0", make_reply(0, "public", 4242, 0, bindings)},
      {"another community", make_reply(1, "private", 4242, 0, bindings)},
      {"trailing bytes", good + std::string("\0", 1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"not a response", make_reply(1, "public", 4242, 0, bindings, PDU_GET_BULK)},
      {"binding without an oid", make_reply(1, "public", 4242, 0, {}) },
      {"empty", ""},
  };
  // A binding whose first element is not an OID refuses the whole reply.
  refused[7].datagram = ber_tlv(
      BER_SEQUENCE, ber_integer(1) + ber_tlv(BER_OCTET_STRING, "public") +
                        ber_tlv(PDU_RESPONSE, ber_integer(4242) + ber_integer(0) + ber_integer(0) +
                                                  ber_tlv(BER_SEQUENCE,
                                                          ber_tlv(BER_SEQUENCE,
                                                                  hex_bytes("04 01 41 05 00")))));
  for (const auto& c : refused) EXPECT_FALSE(read_get_bulk_reply(c.datagram, 4242, "public")) << c.name;
}

TEST(SnmpGetBulkReply, DecodesAtMostSixtyFourBindings) {
  std::vector<test::ReplyBinding> many;
  // The 70 bindings are cut to the first 64 in order, and the reply as a whole is still accepted.
  for (int i = 1; i <= 70; ++i) many.push_back({NAME_COLUMN + "." + std::to_string(i), BER_INTEGER, "\x01"});
  auto read = read_get_bulk_reply(make_reply(1, "public", 1, 0, many), 1, "public");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 64u);
  EXPECT_EQ(read->back().oid, NAME_COLUMN + ".64");
}

TEST(SnmpGetBulkRequest, RefusesANonAsciiCommunity) {
  // The GET builder drops such bytes from the community, while the bulk builder must throw.
  EXPECT_THROW(build_get_bulk_request({NAME_COLUMN}, "pub\xC3\xA9", 1), ValueError);
}

TEST(SnmpOidOrder, ComparesArcsAsNumbers) {
  // Compared as text, 10 would sort before 9. With an equal start the longer OID is the greater,
  // equal OIDs are not greater, and text that is not an OID gives false.
  struct Case {
    const char* a;
    const char* b;
    bool greater;
  } cases[] = {
      {"1.3.6.10", "1.3.6.9", true}, {"1.3.6.9", "1.3.6.10", false}, {"1.3.6.1", "1.3.6", true},
      {"1.3.6", "1.3.6", false},     {"1.3.6", "1.3.6.1", false},     {"x", "1.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oid_greater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quorvan
