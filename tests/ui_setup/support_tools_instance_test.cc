/*
 * Tests how support tools processes of one session find each other over a Unix socket: the request
 * format, the endpoint paths, and a live instance facing proper, malformed and foreign peers. The
 * first acquire() takes the lock and listens; a later one passes its tab to the first and returns
 * null. A shutdown request needs an acknowledgement and is repeated until its deadline. The
 * fixture gives each test a private runtime directory and records delivered tabs under a mutex.
 * Delivery is asynchronous, so tests poll with eventually() before they compare.
 */
#include "desktop/support_tools_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instance_test_support.h"
#include "support/temp_dir.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

using Instance = SupportToolsInstance;

TEST(SupportToolsRequestTest, Decoding) {
  struct Case {
    const char* name;
    std::string message;
    // True demands exactly one line feed, at the very end. False is for a transport that keeps
    // message boundaries itself, so the text comes without one.
    bool line_framed;
    // A refused message yields nullopt as a whole; no usable part of it is salvaged.
    std::optional<std::string> expected;
  } cases[] = {
      {"tab", "{\"tab\":\"print\"}\n", true, "print"},
      {"every tab word", "{\"tab\":\"fix-scan\"}\n", true, "fix-scan"},
      {"shutdown", "{\"tab\":\"shutdown\"}\n", true, "shutdown"},
      {"message framing", "{\"tab\":\"counter\"}", false, "counter"},
      {"no line feed", "{\"tab\":\"print\"}", true, std::nullopt},
      {"two line feeds", "{\"tab\":\"print\"}\n\n", true, std::nullopt},
      {"data after the line feed", "{\"tab\":\"print\"}\nx", true, std::nullopt},
      {"extra member", "{\"tab\":\"print\",\"x\":1}\n", true, std::nullopt},
      {"unknown tab", "{\"tab\":\"settings\"}\n", true, std::nullopt},
      {"tab not text", "{\"tab\":1}\n", true, std::nullopt},
      {"not an object", "[\"print\"]\n", true, std::nullopt},
      {"repeated key", "{\"tab\":\"scan\",\"tab\":\"print\"}\n", true, std::nullopt},
      {"invalid UTF-8", "{\"tab\":\"pr\xffint\"}\n", true, std::nullopt},
      {"not JSON", "print\n", true, std::nullopt},
      {"oversized", "{\"tab\":\"print\"}" + std::string(241, ' ') + "\n", true, std::nullopt},
  };
  // The oversized case is 15 bytes of JSON, 241 spaces and a line feed, 257 in all. It would
  // parse, so only its length can refuse it.
  for (const Case& c : cases)
    EXPECT_EQ(decode_support_tools_request(c.message, c.line_framed), c.expected) << c.name;
}

TEST(SupportToolsRequestTest, EncodingAndEndpoint) {
  EXPECT_EQ(encode_support_tools_request("counter"), "{\"tab\":\"counter\"}\n");
  EXPECT_EQ(encode_support_tools_request("shutdown"), "{\"tab\":\"shutdown\"}\n");
  // This word would close the JSON string and object early; the encoder refuses it instead of
  // escaping it.
  EXPECT_THROW(encode_support_tools_request("x\"}"), ValueError);
  EXPECT_EQ(Instance::SHUTDOWN_ACK.size(), 23u);

  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  SupportToolsEndpoint runtime = support_tools_endpoint("1000");
  EXPECT_EQ(runtime.socket, "/run/user/1000/Quorvan AI Deskwright/support-tools-1000.sock");
  EXPECT_EQ(runtime.lock, "/run/user/1000/Quorvan AI Deskwright/support-tools-1000.lock");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without a runtime directory the path falls back to the temporary one. Users share that, so the
  // key becomes part of the directory name.
  SupportToolsEndpoint temporary = support_tools_endpoint("1000");
  EXPECT_EQ(temporary.directory, std::filesystem::temp_directory_path() / "quorvan-ai-1000");
  EXPECT_EQ(support_tools_session_key(), std::to_string(::getuid()));

  // The key is built into file names, so only digits pass; "../1" would otherwise climb out of the
  // directory.
  for (const char* key : {"", "12a", "-1", "../1"}) {
    try {
      support_tools_endpoint(key);
      ADD_FAILURE() << "accepted key " << key;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid Support Tools session key.");
    }
  }
}

// A support tools session in a private runtime directory.
class SupportToolsInstanceTest : public ::testing::Test {
 protected:
  // Endpoint paths are derived from this variable, so it has to be set before a test acquires an
  // instance or asks for the endpoint.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // The tab callback captures this fixture, so the returned instance must not outlive the test
  // body. A null on_shutdown selects the default behaviour, in which an accepted request closes
  // the instance.
  std::unique_ptr<Instance> acquire_recording(std::string_view tab, Instance::ShutdownCallback on_shutdown = nullptr) {
    return Instance::acquire(
        tab,
        [this](const std::string& word) {
          std::lock_guard guard(lock_);
          tabs_.push_back(word);
        },
        std::move(on_shutdown));
  }
  // Returns a copy made under the lock, so a test can compare it while further tabs arrive.
  std::vector<std::string> tabs() {
    std::lock_guard guard(lock_);
    return tabs_;
  }
  // Connects to the endpoint, sends raw bytes, waits for the instance to close the connection.
  std::string send_raw(std::string_view bytes, bool close_write = false) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = support_tools_endpoint(support_tools_session_key()).socket;
    std::strcpy(address.sun_path, path.c_str());
    std::string answer;
    // A failed connection also gives an empty answer, so a caller that expects silence should
    // follow up with a request that must arrive.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Ends only the sending direction: the instance sees end of input, while an answer could
      // still be read.
      if (close_write) ::shutdown(fd, SHUT_WR);
      // Each read waits two seconds at most, so an instance that never closes the connection
      // cannot hang the test.
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char buffer[64];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
  }

  TempDir runtime_;
  std::mutex lock_;
  std::vector<std::string> tabs_;
};

TEST_F(SupportToolsInstanceTest, SecondStartHandsItsTabToTheFirst) {
  auto first = acquire_recording("scan");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->transport(), "unix");
  struct stat info {};
  ASSERT_EQ(::stat(first->endpoint().directory.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must grant access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = Instance::acquire("counter", [](const std::string&) { ADD_FAILURE() << "second listens"; });
  EXPECT_EQ(second, nullptr) << "the second start ends without a window";
  // The list holds just "counter": the tab the first instance was started with is not reported to
  // its own callback.
  EXPECT_TRUE(eventually([&] { return tabs() == std::vector<std::string>{"counter"}; }));

  try {
    // The tab is checked even while another instance holds the session, so a bad word throws
    // instead of being handed over.
    Instance::acquire("settings", nullptr);
    ADD_FAILURE() << "unknown tab accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid Support Tools tab.");
  }
}

TEST_F(SupportToolsInstanceTest, MalformedRequestsAreIgnored) {
  auto instance = acquire_recording("print");
  ASSERT_NE(instance, nullptr);
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;
  } cases[] = {
      {"extra member", "{\"tab\":\"print\",\"x\":1}\n", false},
      {"oversized", std::string(300, 'a') + "\n", false},
      {"line feed missing, peer silent", "{\"tab\":\"print\"}", false},
      {"line feed missing, peer done", "{\"tab\":\"print\"}", true},
      {"data after the line feed", "{\"tab\":\"scan\"}\n{\"tab\":\"print\"}\n", false},
  };
  // Nothing is answered in any of these cases. The last one holds two requests that are valid on
  // their own, and both are dropped because data follows the first line feed.
  for (const Case& c : cases) EXPECT_EQ(send_raw(c.bytes, c.close_write), "") << c.name;
  // Shows that the instance still serves after the bad peers. No malformed case uses this word, so
  // anything that slipped through would appear as an extra entry.
  EXPECT_EQ(send_raw("{\"tab\":\"fix-print\"}\n"), "");
  EXPECT_TRUE(eventually([&] { return !tabs().empty(); }));
  EXPECT_EQ(tabs(), std::vector<std::string>{"fix-print"}) << "only the well-formed request arrived";
}

TEST_F(SupportToolsInstanceTest, ShutdownIsRefusedUntilAcceptedThenCloses) {
  std::atomic<bool> ready{false};
  std::atomic<int> asked{0};
  // Returning false refuses the request without ending the instance, so the same callback can
  // accept a later one.
  auto instance = acquire_recording("print", [&] {
    ++asked;
    return ready.load();
  });
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(request_support_tools_shutdown(0.3)) << "refused while the window is not ready";
  EXPECT_GE(asked, 2) << "a refused request is retried";

  ready = true;
  EXPECT_TRUE(request_current_session_support_tools_shutdown_for_installer(2.0));
  instance->close();
  // A second close() must do no harm.
  instance->close();
  EXPECT_TRUE(instance->wait_closed(1.0));
  EXPECT_FALSE(std::filesystem::exists(instance->endpoint().socket));
  // The old instance object still exists here, so it is close() and not the destructor that frees
  // the lock.
  EXPECT_NE(acquire_recording("scan"), nullptr) << "the lock is free again";
}

TEST_F(SupportToolsInstanceTest, DefaultShutdownClosesTheInstance) {
  auto instance = acquire_recording("print");
  ASSERT_NE(instance, nullptr);
  // Running out of time returns false, which here means the instance is still open.
  EXPECT_FALSE(instance->wait_closed(0.05));
  EXPECT_TRUE(request_support_tools_shutdown(2.0));
  EXPECT_TRUE(instance->wait_closed(1.0));
  EXPECT_FALSE(request_support_tools_shutdown(0.2)) << "nobody left to accept";
  // A negative time limit has already passed, so the request simply fails.
  EXPECT_FALSE(request_support_tools_shutdown(-1.0));
}

TEST_F(SupportToolsInstanceTest, WrongAcknowledgementIsRetriedUntilTheDeadline) {
  SupportToolsEndpoint endpoint = support_tools_endpoint(support_tools_session_key());
  // No instance runs in this test, so the socket's directory has to be made by hand.
  std::filesystem::create_directories(endpoint.directory);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, endpoint.socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 5), 0);
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  // Plays an instance that answers each connection with the wrong acknowledgement. Counting
  // connections shows that the asker tries again instead of giving up after the first answer.
  std::thread server([&] {
    while (!stop) {
      int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) break;
      ++connections;
      char buffer[64];
      [[maybe_unused]] ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      ::send(connection, "{\"shutdown\":\"refused\"}", 22, MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  EXPECT_FALSE(request_support_tools_shutdown(0.4));
  EXPECT_GE(connections, 2);
  // Set before the listener is shut down: that wakes the blocked accept() with an error and the
  // thread leaves its loop. The descriptor is closed only after the join, when the thread no
  // longer uses it.
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
}

TEST_F(SupportToolsInstanceTest, DirectoryOpenToOthersIsRefused) {
  SupportToolsEndpoint endpoint = support_tools_endpoint(support_tools_session_key());
  // The mode is set separately afterwards, because the umask would reduce the one used at
  // creation.
  std::filesystem::create_directories(endpoint.directory);
  ::chmod(endpoint.directory.c_str(), 0777);
  EXPECT_THROW(Instance::acquire("print", nullptr), RuntimeError);
  // The missing lock file shows that the permissions are checked before anything is opened for
  // writing.
  EXPECT_FALSE(std::filesystem::exists(endpoint.lock)) << "nothing is created in it";
}

TEST_F(SupportToolsInstanceTest, PeerOfAnotherUserIsRefused) {
  // Switching to another user takes root.
  QUORVAN_REQUIRE_ROOT();
  auto instance = acquire_recording("print");
  ASSERT_NE(instance, nullptr);
  // Open the way to the socket so only the peer check stands between the stranger and it.
  ::chmod(runtime_.path().c_str(), 0755);
  ::chmod(instance->endpoint().directory.c_str(), 0755);
  ::chmod(instance->endpoint().socket.c_str(), 0666);
  std::filesystem::path socket = instance->endpoint().socket;
  // An outcome of 0 means the lambda returned true, that is, the stranger's shutdown went
  // unacknowledged.
  int outcome = run_as_other_user([&] {
    // The instance may drop the connection before the tab is written; either way it is lost.
    send_support_tools_message(socket, "{\"tab\":\"scan\"}\n", false, Deadline::after(0.5));
    return !send_support_tools_message(socket, "{\"tab\":\"shutdown\"}\n", true, Deadline::after(0.3));
  });
  EXPECT_EQ(outcome, 0) << "the stranger's shutdown was not accepted";
  // The owner's message still gets through, and "counter" ends up as the only tab, so the
  // stranger's "scan" was never delivered.
  EXPECT_TRUE(send_support_tools_message(socket, "{\"tab\":\"counter\"}\n", false, Deadline::after(0.5)));
  EXPECT_TRUE(eventually([&] { return !tabs().empty(); }));
  EXPECT_EQ(tabs(), std::vector<std::string>{"counter"});
  // A zero wait just polls: the stranger's shutdown has not closed the instance.
  EXPECT_FALSE(instance->wait_closed(0.0));
}

}  // namespace
}  // namespace quorvan
