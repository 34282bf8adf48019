/*
 * Checks how a Pantum printer's status page and message table become a health record, and how a
 * live read over HTTP succeeds or fails. The first two tests build pages from default fields and
 * feed them straight to the parser. The later ones need the private test network, where a child
 * process plays a working printer and scripted servers play a missing page and a stalled device.
 */
#include "core/pantum/pantum_health.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/timeout_error.h"
#include "snmp_test_network.h"
#include "support/scripted_http_server.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a closing NUL. Five
  // bytes need 8 + 1 = 9, and the resize below cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct Fields {
  std::string model = "CM230ADN";
  std::string cyan = "80", magenta = "70", yellow = "60", black = "5";
  std::string status = "0x00000000";
};

// The page and the record name toner differently: cyan goes out as Blue, magenta as Red, and black
// has no colour suffix. The differing default percentages make a mix-up visible.
std::string info_page(const Fields& f) {
  auto field = [](const char* name, const std::string& value) {
    return std::string("SN.DATA.") + name + " = new OM('" + base64(value) + "');\n";
  };
  return "<script>\n" + field("omProductName", f.model) + field("omTonerRemainBlue", f.cyan) +
         field("omTonerRemainRed", f.magenta) + field("omTonerRemainYellow", f.yellow) +
         field("omTonerRemain", f.black) + field("omPrinterStatus", f.status) + "</script>";
}

// Two codes appear twice: one has a blank text first, the other differs only in hex letter case,
// and the second entry is the one expected in the record. A text with a control character is not
// used, so 0x40000000 falls back to a message made from the code.
const std::string LANGUAGE =
    "x = [['Ready', 0x00000000],\n ['Paper jam',\t0x20000003], ['   ', 0x30000004], ['Cover open', 0x30000004],\n"
    " ['Old text', 0x1000A001], ['Toner low', 0x1000a001], ['bad\x01', 0x40000000], ['broken\n', 0x40000001]]";

TEST(PantumHealth, RecordFromThePages) {
  Fields f;
  f.status = "0x00000000,0x1000A001,0x20000003,0x30000004,0x40000000,0xF0000001";
  Json health = pantum_health_from_pages(info_page(f), LANGUAGE);
  Json statuses = Json::array({{{"code", "0x00000000"}, {"message", "Ready"}},
                               {{"code", "0x1000A001"}, {"message", "Toner low"}},
                               {{"code", "0x20000003"}, {"message", "Paper jam"}},
                               {{"code", "0x30000004"}, {"message", "Cover open"}},
                               {{"code", "0x40000000"}, {"message", "Status code 0x40000000"}},
                               {{"code", "0xF0000001"}, {"message", "Status code 0xF0000001"}}});
  // Ready and the toner warning are statuses but not faults. The other four count as faults, even
  // the two that have no usable text in the table.
  Json faults = Json::array({statuses[2], statuses[3], statuses[4], statuses[5]});
  EXPECT_EQ(health, (Json{{"model", "CM230ADN"},
                          {"toner_percent", {{"cyan", 80}, {"magenta", 70}, {"yellow", 60}, {"black", 5}}},
                          {"statuses", statuses},
                          {"faults", faults}}));
}

TEST(PantumHealth, RefusesUnreadableFields) {
  // Changes one field of an otherwise valid page, so the expected message is tied to that field.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return info_page(f);
  };
  struct Case {
    const char* name;
    std::string page;
    const char* message;
  } cases[] = {
      {"other series", with([](Fields& f) { f.model = "P3300DN"; }), "Unsupported Pantum model"},
      {"lower-case model is accepted but too long is not",
       with([](Fields& f) { f.model = "cm230" + std::string(124, 'x'); }), "Unsupported Pantum model"},
      {"unprintable model", with([](Fields& f) { f.model = "CM230\x07"; }), "Unsupported Pantum model"},
      {"toner above 100", with([](Fields& f) { f.cyan = "101"; }), "Invalid Pantum toner reading"},
      {"toner not digits", with([](Fields& f) { f.black = "-1"; }), "Invalid Pantum toner reading"},
      {"empty toner", with([](Fields& f) { f.yellow = ""; }), "Invalid Pantum toner reading"},
      {"seventeen codes", with([](Fields& f) {
         f.status = "0x00000000";
         for (int i = 0; i < 16; ++i) f.status += ",0x00000000";
       }),
       "Invalid Pantum printer status"},
      {"empty status", with([](Fields& f) { f.status = ""; }), "Invalid Pantum printer status"},
      {"short code", with([](Fields& f) { f.status = "0x0000000"; }), "Invalid Pantum printer status"},
      {"trailing comma", with([](Fields& f) { f.status = "0x00000000,"; }), "Invalid Pantum printer status"},
      {"bad base64", "SN.DATA.omProductName = new OM('Q00yMzA=x');", "Invalid Pantum status field"},
      {"invalid utf-8", "SN.DATA.omProductName = new OM('" + base64("CM230\xFF") + "');", "Invalid Pantum status field"},
      {"missing fields", "nothing here", "Unsupported Pantum model"},
  };
  for (const auto& c : cases) {
    try {
      pantum_health_from_pages(c.page, LANGUAGE);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
  // Sixteen codes, a lower-case model and a later field replacing an earlier one are fine.
  Fields f;
  f.model = "cm230fdw";
  f.status = "0x00000000";
  for (int i = 0; i < 15; ++i) f.status += ",0x00000001";
  // The earlier black value of 999 would be out of range, yet the page is accepted with 5, so the
  // range check must see only the last value of a field.
  Json health = pantum_health_from_pages("SN.DATA.omTonerRemain = new OM('" + base64("999") + "');" + info_page(f), "");
  EXPECT_EQ(health["statuses"].size(), 16u);
  EXPECT_EQ(health["model"], "cm230fdw");
  EXPECT_EQ(health["toner_percent"]["black"], 5);
}

// Starts tools/pantum-simulator inside the private network.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string>& arguments) {
    std::string path = std::string(QUORVAN_BINARY_DIR) + "/tools/pantum-simulator";
    // The child replaces itself with the simulator, or exits with 127 if that fails, so it never
    // runs on into the tests. The parent goes on at once, perhaps before the simulator is
    // listening.
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // A failed fork leaves pid_ at -1, and kill with -1 would signal every process it may reach, so
  // only a positive pid is signalled. The wait reaps the child before the next test starts.
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(PantumHealth, ReadsTheSimulator) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  Simulator simulator({"--listen", "192.168.77.70", "--port", "80", "--model", "CM230ADN", "--toner",
                       "11,22,33,44", "--status", "0x00000000,0x20000003"});
  Json health;
  // Up to 100 tries with 50 ms pauses give the simulator about 5 seconds to start. If none gets
  // through, health stays null and the comparison below fails.
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      health = read_pantum_health("192.168.77.70", Deadline::after(2.0));
      break;
    } catch (const HttpConnectionError&) {
      ::usleep(50000);  // still starting
    }
  }
  EXPECT_EQ(health, (Json{{"model", "CM230ADN"},
                          {"toner_percent", {{"cyan", 11}, {"magenta", 22}, {"yellow", 33}, {"black", 44}}},
                          {"statuses", Json::array({{{"code", "0x00000000"}, {"message", "Ready"}},
                                                    {{"code", "0x20000003"}, {"message", "Paper jam"}}})},
                          {"faults", Json::array({{{"code", "0x20000003"}, {"message", "Paper jam"}}})}}));
}

TEST(PantumHealth, FailuresOfTheDevice) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  ScriptedHttpServer missing("192.168.77.71", 80, [](ScriptedConnection& connection) {
    connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ScriptedHttpServer slow("192.168.77.72", 80, [](ScriptedConnection& connection) { connection.pause(5.0); });
  EXPECT_THROW(read_pantum_health("192.168.77.71", Deadline::after(2.0)), PantumStatusError);
  // The server pauses for much longer than the 0.5 s deadline, so an end within 0.8 s shows that
  // the deadline cut the read short.
  double start = monotonic_seconds();
  EXPECT_THROW(read_pantum_health("192.168.77.72", Deadline::after(0.5)), TimeoutError);
  EXPECT_LT(monotonic_seconds() - start, 0.8);
  try {
    read_pantum_health("192.168.77.72", Deadline::after(0));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Pantum status read timed out");
  }
  EXPECT_THROW(read_pantum_health("8.8.8.8"), ValueError);
}

}  // namespace
}  // namespace quorvan
