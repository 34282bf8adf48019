/*
 * Exercises the IPP Everywhere probe from its byte-level parts up to whole exchanges. The first
 * tests build requests and responses in memory and feed them to the IPP parser, the feature check
 * and the HTTP head parser. The later ones enter a private network, start a printer at a fixed
 * address and run probe_ipp_everywhere against it under a deadline. The table-driven printer tests
 * begin with a well-behaved simulated printer and apply one change per case, so a wrong verdict
 * points at that change. Addresses, the advertised URI and the probed host have to agree, or the
 * probe refuses the device.
 */
#include "core/provisioning/ipp_everywhere_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "support/ipp_simulator.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

const std::string URI = "ipp://192.168.77.21:631/ipp/print";

// Encodes one IPP attribute: tag byte, two-byte big-endian name length, name, two-byte big-endian
// value length, value. "printer-uri" is 11 characters long, so its length bytes are 00 0B. An
// empty name marks a further value of the attribute before it. Lengths above 65535 do not fit the
// two bytes.
std::string attribute(std::uint8_t tag, const std::string& name, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xFF);
  out += name;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
  return out;
}

// Compares the complete message, so the order of attributes matters as much as their content. The
// last four requested names have an empty name field because they continue the list opened by
// "requested-attributes".
TEST(IppProbeRequest, IsTheGetPrinterAttributesRequestByteForByte) {
  // The explicit length 9 is needed because the header holds zero bytes; without it the string
  // would end after the first byte. The bytes are version 2.0, operation 0x000B, request id 1 and
  // the tag that opens the operation group.
  std::string expected = std::string("\x02\x00\x00\x0B\x00\x00\x00\x01\x01", 9) +
                         attribute(0x47, "attributes-charset", "utf-8") +
                         attribute(0x48, "attributes-natural-language", "en-us") + attribute(0x45, "printer-uri", URI) +
                         attribute(0x44, "requested-attributes", "ipp-versions-supported") +
                         attribute(0x44, "", "printer-uri-supported") + attribute(0x44, "", "operations-supported") +
                         attribute(0x44, "", "ipp-features-supported") + attribute(0x44, "", "document-format-supported") +
                         "\x03";
  std::string request = build_get_printer_attributes_request(URI);
  EXPECT_EQ(request, expected);
  EXPECT_LE(request.size(), MAX_IPP_REQUEST_BYTES);
  EXPECT_EQ(canonical_ipp_uri("192.168.77.21"), URI);
}

// Each bad body is made by damaging a valid response or by hand, so a refusal can be traced to one
// defect. Bytes 0-1 hold the version, 2-3 the status and 4-7 the request id, all big-endian, which
// is what the index writes below depend on.
TEST(IppProbeResponse, MalformedMessagesAreRefused) {
  IppPrinterBehaviour good(URI);
  IppPrinterBehaviour padded(URI);
  padded.padding = 65536;
  std::string valid = ipp_printer_response(good);
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  };
  std::string wrong_version = valid;
  wrong_version[0] = 0x03;
  std::string version_11 = valid;
  version_11[0] = 0x01;
  version_11[1] = 0x01;
  std::string wrong_id = valid;
  wrong_id[7] = 0x02;
  std::string status_0400 = valid;
  status_0400[2] = 0x04;
  status_0400[3] = 0x00;
  // Writes the low status byte alone, giving 0x00FF while the high byte stays zero. This is the
  // upper edge of the accepted statuses.
  std::string status_00ff = valid;
  status_00ff[3] = static_cast<char>(0xFF);
  // Cutting one byte removes just the end tag; cutting five also removes the four bytes before it,
  // so a declared value length runs past the end. The nine-byte body is a header plus end tag and
  // is refused for its size.
  const Case cases[] = {
      {"valid", valid, true},
      {"version 1.1", version_11, true},
      {"status at most 0x00FF", status_00ff, true},
      {"version 3.0", wrong_version, false},
      {"request id 2", wrong_id, false},
      {"status 0x0400", status_0400, false},
      {"trailing bytes", valid + "X", false},
      {"no end tag", valid.substr(0, valid.size() - 1), false},
      {"value cut short", valid.substr(0, valid.size() - 5), false},
      {"shorter than ten bytes", std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x03", 9), false},
      {"value outside a group", std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8) + attribute(0x44, "a", "b") + "\x03", false},
      {"additional value without an attribute",
       std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x04", 9) + attribute(0x44, "", "b") + "\x03", false},
      {"larger than 64 KiB", ipp_printer_response(padded), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ipp_response(c.body).has_value(), c.parses);
  }
  auto attributes = parse_ipp_response(valid);
  ASSERT_TRUE(attributes);
  // The size is asserted first because the next line indexes the second value. Values keep their
  // order and their tag, so both can be compared as a pair.
  ASSERT_EQ((*attributes)["ipp-versions-supported"].size(), 2u);
  EXPECT_EQ((*attributes)["ipp-versions-supported"][1], std::make_pair(std::uint8_t{0x44}, std::string("2.0")));
  EXPECT_EQ((*attributes)["operations-supported"].size(), 8u);
}

// Parsing has to succeed in each case, so a false verdict comes from the feature check and not
// from the parser.
TEST(IppProbeResponse, EverywhereTestNeedsEveryFeature) {
  struct Case {
    const char* name;
    std::function<void(IppPrinterBehaviour&)> change;
    bool passes;
  };
  // The erase and pop_back calls depend on the simulator's default order: Validate-Job second and
  // Get-Printer-Attributes last among the operations, image/jpeg second among the formats.
  // Reordering those defaults would make a case remove something else.
  const Case cases[] = {
      {"complete", [](IppPrinterBehaviour&) {}, true},
      {"extra operations and formats",
       [](IppPrinterBehaviour& b) {
         // Additions beyond the required set must not spoil the result; the check looks for
         // required entries, not for an exact list.
         b.operations.push_back(0x003B);
         b.formats.push_back("application/octet-stream");
       },
       true},
      {"no Validate-Job", [](IppPrinterBehaviour& b) { b.operations.erase(b.operations.begin() + 1); }, false},
      {"no Get-Printer-Attributes", [](IppPrinterBehaviour& b) { b.operations.pop_back(); }, false},
      {"no image/jpeg", [](IppPrinterBehaviour& b) { b.formats.erase(b.formats.begin() + 1); }, false},
      {"format in other case", [](IppPrinterBehaviour& b) { b.formats[0] = "Application/PDF"; }, false},
      {"other printer URI", [](IppPrinterBehaviour& b) { b.uri = "ipp://192.168.77.22:631/ipp/print"; }, false},
      {"URI with host name", [](IppPrinterBehaviour& b) { b.uri = "ipp://printer.local:631/ipp/print"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IppPrinterBehaviour b(URI);
    c.change(b);
    auto attributes = parse_ipp_response(ipp_printer_response(b));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(passes_ipp_everywhere_test(*attributes, URI), c.passes);
  }
  // Values read only when every value carries the expected tag.
  std::string mixed = IppMessageBuilder(0x0200, 0, 1)
                          .group(0x04)
                          .value(0x44, "ipp-versions-supported", "2.0")
                          .value(0x45, "printer-uri-supported", URI)
                          .value(0x44, "ipp-features-supported", "ipp-everywhere")
                          .value(0x41, "", "ipp-everywhere")
                          .end();
  auto attributes = parse_ipp_response(mixed);
  ASSERT_TRUE(attributes);
  EXPECT_FALSE(passes_ipp_everywhere_test(*attributes, URI));
}

// The parser gets the head without its closing blank line. Header names are found by their
// lower-case form, and spaces around a value are dropped, so ":  application/ipp " yields
// "application/ipp". An absent header gives an empty result.
TEST(IppProbeResponse, HttpHeadIsParsedStrictly) {
  auto head = parse_http_response_head("HTTP/1.1 200 OK\r\nContent-Type:  application/ipp \r\nLocation: /x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/ipp");
  EXPECT_EQ(head->header("location"), "/x");
  EXPECT_FALSE(head->header("content-length"));
  // The status must have exactly three digits, so both 20 and 2000 fail, and a header line without
  // a colon spoils the whole head.
  for (const char* bad : {"HTTP/2 200 OK", "HTTP/1.1 20 OK", "ICY 200 OK", "HTTP/1.1 200 OK\r\nno colon", "HTTP/1.1 2000"})
    EXPECT_FALSE(parse_http_response_head(bad)) << bad;
}

// Needs no private network, since these inputs are turned down up front: a public address,
// loopback, an octet with a leading zero, IPv6 and an empty host. With a valid host, a spent
// budget gives timeout instead of invalid_request.
TEST(IppProbe, RefusesWithoutAnyExchange) {
  for (const char* host : {"8.8.8.8", "127.0.0.1", "192.168.77.021", "fd00::1", ""})
    EXPECT_EQ(probe_ipp_everywhere(host, Deadline::after(5)).result_code, "invalid_request") << host;
  EXPECT_EQ(probe_ipp_everywhere("192.168.77.21", Deadline::after(0)).result_code, "timeout");
}

TEST(IppProbe, AcceptsTheIppEverywherePrinter) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.20/24");
  std::string why = enter_private_filesystem();
  if (!why.empty()) {
    // Missing system support skips the test on a developer machine but fails it in CI, so that
    // lost coverage does not pass unnoticed there. Both macros return from the test, hence nothing
    // below runs without the setup.
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  IppEverywherePrinter printer("192.168.77.20");
  why = printer.start();
  if (!why.empty()) {
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  IppCapability capability = probe_ipp_everywhere("192.168.77.20", Deadline::after(10));
  EXPECT_TRUE(capability.supported);
  EXPECT_EQ(capability.result_code, "ok");
  EXPECT_EQ(capability.canonical_uri, "ipp://192.168.77.20:631/ipp/print");
}

// Carries the malformed answers through a real exchange. A refusal for any of these reasons
// reports driver_required, so callers cannot tell a bad content type from a bad body.
TEST(IppProbe, RefusesPrintersThatLie) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.21/24");
  struct Case {
    const char* name;
    std::function<void(IppPrinterBehaviour&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"honest", [](IppPrinterBehaviour&) {}, "ok"},
      {"honest, chunked", [](IppPrinterBehaviour& b) { b.chunked = true; }, "ok"},
      {"content type with parameters", [](IppPrinterBehaviour& b) { b.content_type = "Application/IPP; charset=utf-8"; },
       "ok"},
      {"HTML content type", [](IppPrinterBehaviour& b) { b.content_type = "text/html"; }, "driver_required"},
      {"Location header", [](IppPrinterBehaviour& b) { b.extra_headers = {{"Location", "http://192.168.77.21/"}}; },
       "driver_required"},
      {"HTTP status 404", [](IppPrinterBehaviour& b) { b.http_status = 404; }, "driver_required"},
      {"no Validate-Job", [](IppPrinterBehaviour& b) { b.operations.erase(b.operations.begin() + 1); }, "driver_required"},
      {"no image/jpeg", [](IppPrinterBehaviour& b) { b.formats.erase(b.formats.begin() + 1); }, "driver_required"},
      {"trailing bytes", [](IppPrinterBehaviour& b) { b.trailing = "trailing"; }, "driver_required"},
      {"IPP status 0x0400", [](IppPrinterBehaviour& b) { b.ipp_status = 0x0400; }, "driver_required"},
      {"body above 64 KiB", [](IppPrinterBehaviour& b) { b.padding = 66000; }, "driver_required"},
      {"chunked body above 64 KiB",
       [](IppPrinterBehaviour& b) {
         // A chunked body declares no total length in advance, so the 64 KiB limit has to hold for
         // the bytes actually read; 66000 exceeds 65536.
         b.padding = 66000;
         b.chunked = true;
       },
       "driver_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IppPrinterBehaviour behaviour(URI);
    c.change(behaviour);
    // Lives for one iteration, so its destructor runs before the next case starts a printer on the
    // same address.
    SimulatedIppPrinter printer("192.168.77.21", behaviour);
    ASSERT_EQ(printer.start(), "");
    IppCapability capability = probe_ipp_everywhere("192.168.77.21", Deadline::after(10));
    EXPECT_EQ(capability.result_code, c.code);
    EXPECT_EQ(capability.supported, std::string(c.code) == "ok");
    // A refused printer must leave the URI empty, so that a caller cannot go on to use an address
    // that did not pass.
    EXPECT_EQ(capability.canonical_uri, capability.supported ? URI : "");
  }
}

TEST(IppProbe, SilentDeviceEndsAsTimeoutWithinTheBudget) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.21/24");
  SimulatedIppPrinter printer("192.168.77.21", IppPrinterBehaviour(URI), true);
  ASSERT_EQ(printer.start(), "");
  struct Case {
    const char* name;
    double budget;
    double limit;
  };
  // The socket timeout (3 s) ends the exchange before a long budget; a short budget cuts it.
  const Case cases[] = {{"short budget", 1.0, 1.6}, {"socket timeout inside the budget", 20.0, 3.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    IppCapability capability = probe_ipp_everywhere("192.168.77.21", Deadline::after(c.budget));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(capability.result_code, "timeout");
    EXPECT_FALSE(capability.supported);
    EXPECT_LT(took, c.limit);
  }
  // Cancellation of the caller's deadline ends the probe too.
  std::atomic<bool> cancelled{false};
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled = true;
  });
  IppCapability capability = probe_ipp_everywhere("192.168.77.21", Deadline::after(20, nullptr, [&] { return cancelled.load(); }));
  // Joined before the locals it refers to go out of scope. The flag is set after 0.3 s, and the
  // 1.0 s limit lies well below the 3 s socket timeout, so a probe that ignored cancellation would
  // fail here.
  canceller.join();
  EXPECT_EQ(capability.result_code, "timeout");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);
}

// No printer is started at this address. The outcome is driver_required, unlike the silent device
// above, which gives timeout.
TEST(IppProbe, NobodyListeningIsNotEverywhere) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.21/24");
  EXPECT_EQ(probe_ipp_everywhere("192.168.77.21", Deadline::after(5)).result_code, "driver_required");
}

}  // namespace
}  // namespace quorvan
