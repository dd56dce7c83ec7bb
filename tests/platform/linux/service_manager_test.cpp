// The notifications against a real Unix datagram socket, as the service
// manager listens on one: by path and by abstract name.

#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace ddns::platform {
namespace {

// A bound datagram socket that reads what arrives without waiting.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = name[0] == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string read() {
    char buffer[256];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? std::string("(nothing)")
                   : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The two kinds of name NOTIFY_SOCKET can hold, a path (in a folder of its
// own, gone with this) and an abstract name, each with the stem given.
class SocketNames {
 public:
  struct Case {
    const char* name;
    std::string socket;
  };
  explicit SocketNames(const std::string& stem) {
    if (::mkdtemp(folder_) == nullptr) return;
    cases_ = {{"a path", std::string(folder_) + "/" + stem},
              {"an abstract name",
               "@ddns-keeper-" + stem + "-" + std::to_string(processID())}};
  }
  ~SocketNames() {
    if (cases_.empty()) return;
    ::unlink(cases_[0].socket.c_str());
    ::rmdir(folder_);
  }
  SocketNames(const SocketNames&) = delete;
  SocketNames& operator=(const SocketNames&) = delete;
  // Empty when no folder could be made.
  const std::vector<Case>& cases() const { return cases_; }

 private:
  char folder_[24] = "/tmp/ddns-notify-XXXXXX";
  std::vector<Case> cases_;
};

TEST(ServiceNotification, ArrivesAsOneDatagram) {
  SocketNames names("notify");
  ASSERT_FALSE(names.cases().empty());
  for (const auto& c : names.cases()) {
    SCOPED_TRACE(c.name);
    Listener listener(c.socket);
    ASSERT_TRUE(listener.bound());
    EXPECT_TRUE(sendServiceNotification(c.socket, "READY=1"));
    EXPECT_TRUE(sendServiceNotification(c.socket, "WATCHDOG=1"));
    EXPECT_EQ(listener.read(), "READY=1");
    EXPECT_EQ(listener.read(), "WATCHDOG=1");
    EXPECT_EQ(listener.read(), "(nothing)");
  }
}

// A socket nobody reads (an inherited variable, a stuck manager) fills after a
// few datagrams; the sender must lose the datagram, not wait, or the pass
// that notifies never ends.
TEST(ServiceNotification, NeverWaitsOnASocketNobodyReads) {
  SocketNames names("deaf");
  ASSERT_FALSE(names.cases().empty());
  for (const auto& c : names.cases()) {
    SCOPED_TRACE(c.name);
    Listener deaf(c.socket);
    ASSERT_TRUE(deaf.bound());
    // On a detached thread, so that a sender that blocks fails the test
    // rather than hanging the suite.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> sends = done->get_future();
    std::thread([socket = c.socket, done] {
      int delivered = 0;
      for (int i = 0; i < 100; ++i) {
        if (sendServiceNotification(socket, "WATCHDOG=1")) ++delivered;
      }
      done->set_value(delivered);
    }).detach();
    ASSERT_TRUE(sends.wait_for(std::chrono::seconds(30)) ==
                std::future_status::ready)
        << "the sender still waits after 30 s";
    const int delivered = sends.get();
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, 100) << "the socket never filled: nothing was shown";
  }
}

TEST(ServiceNotification, FailsWhereNoSuchSocketCanBe) {
  struct Case {
    const char* name;
    std::string socket;
  } cases[] = {
      {"nobody listens", "/nonexistent-ddns-keeper/notify"},
      {"a relative path", "notify"},
      {"a lone @", "@"},
      {"longer than sun_path", "/" + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(sendServiceNotification(c.socket, "READY=1"));
  }
}

}  // namespace
}  // namespace ddns::platform
