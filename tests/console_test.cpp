// The Windows build writing to a console: under wine, `script` gives it one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/program.h"
#include "support/whole_program.h"

namespace ddns {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(WindowsConsole, ShowsTheLinesAsUnicode) {
  if (!test::programRunsUnderWine()) {
    GTEST_SKIP() << "only for the Windows build under wine";
  }
  // Nothing listens where the requests go: the lines say so, in Chinese.
  std::string command =
      std::string("env -i WINEPREFIX='") + variable("WINEPREFIX") +
      "' WINEDEBUG=-all LANG=C.UTF-8 HOME=/tmp PATH='" + variable("PATH") +
      "' API_URL=http://127.0.0.1:1/ddnsapi.php timeout -s KILL 10 "
      "script -qefc \"wine '" +
      variable("DDNS_TEST_WINE_PROGRAM") + "'\" /dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, n);
  }
  ::pclose(pipe);
  // The console turns the program's UTF-16 into the terminal's UTF-8; a
  // console fed the UTF-8 bytes themselves would show mojibake instead.
  EXPECT_NE(output.find("公网IPv6地址: "), std::string::npos) << output;
  EXPECT_NE(output.find("DNS 更新失败: Get \"http://127.0.0.1:1/ddnsapi.php"),
            std::string::npos)
      << output;
}

class WindowsOutput : public test::WholeProgramTest {};

// A reader of standard output that stops reading holds up no pass: lines it
// cannot take are dropped, and once it reads again every line it gets is
// whole.
TEST_F(WindowsOutput, KeepsItsScheduleWhenTheReaderStalls) {
  if (!test::programRunsUnderWine()) {
    GTEST_SKIP() << "only for the Windows build under wine";
  }
  // A message of 30,000 bytes, so that the pipe (64 KiB) fills on the third
  // pass.
  const std::string message(30000, 'm');
  test::LoopbackServer echoServer(echo("203.0.113.7"));
  test::LoopbackServer apiServer(
      api(R"({"/ddnsapi.php": {"body": "{\"success\": true, \"message\": \")" +
          message + R"(\"}"}})"));
  auto program = start(settings(
      "http://127.0.0.1:" + std::to_string(apiServer.port()) + "/ddnsapi.php"));
  // Not read for a while, in which passes go on, one a second (or three
  // with a dropped line's wait).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (apiServer.requests().size() < 6 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(apiServer.requests().size(), 6u);
  // Read again: the lines come whole, and later passes print in full.
  auto lines = program->waitForLines(1000, std::chrono::seconds(6));
  EXPECT_TRUE(program->running());
  const std::string done = "DNS 更新成功: " + message;
  std::size_t updates = 0;
  for (const auto& line : lines) {
    bool whole = line == "公网IPv4地址: 203.0.113.7" ||
                 line.starts_with("公网IPv6地址: ") || line == done;
    EXPECT_TRUE(whole) << line.substr(0, 80) << "... (" << line.size()
                       << " bytes)";
    updates += line == done;
  }
  EXPECT_GE(updates, 3u);
}

}  // namespace
}  // namespace ddns
