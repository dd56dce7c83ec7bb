// The Windows start script (dist/windows/ddns-keeper.cmd), run by wine's
// cmd.exe: its settings reach the program exactly as written, and its log is
// kept from growing without end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/program.h"
#include "support/whole_program.h"

namespace ddns {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with the first `from` replaced by `to`; fails the test when absent.
std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class WindowsScript : public test::WholeProgramTest {
 protected:
  void TearDown() override {
    // The program outlives the cmd.exe that started it.
    if (!dir_.empty()) {
      std::system("wine taskkill /f /im ddns-keeper.exe >/dev/null 2>&1");
      fs::remove_all(dir_);
    }
  }
  std::string dir_;
};

TEST_F(WindowsScript, PassesItsSettingsAsWrittenAndRotatesTheLog) {
  if (!test::programRunsUnderWine()) {
    GTEST_SKIP() << "only for the Windows build under wine";
  }
  char scratch[] = "/tmp/ddns-script-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  dir_ = scratch;
  const fs::path dir = dir_;
  fs::copy_file(std::getenv("DDNS_TEST_WINE_PROGRAM"), dir / "ddns-keeper.exe");
  test::LoopbackServer echoServer(echo("203.0.113.7"));
  test::LoopbackServer apiServer(api());

  std::string script =
      readFile(DDNS_TEST_SUPPORT_DIR "/../../dist/windows/ddns-keeper.cmd");
  ASSERT_NE(script.find("\r\n"), std::string::npos) << "not CRLF";
  // An "&", a space at the end and a "%" written as "%%".
  script = replaced(script, "set \"DOMAIN=home.example.org\"",
                    "set \"DOMAIN=a&b c \"");
  script = replaced(script, "set \"TOKEN=\"", "set \"TOKEN=100%%\"");
  script = replaced(
      script, "https://ddns.example.org/ddnsapi.php",
      "http://127.0.0.1:" + std::to_string(apiServer.port()) + "/ddnsapi.php");
  std::ofstream(dir / "ddns-keeper.cmd", std::ios::binary) << script;
  const std::string oldLog(10 * 1024 * 1024 + 1, 'x');
  std::ofstream(dir / "ddns-keeper.log", std::ios::binary) << oldLog;

  std::map<std::string, std::string> environment{{"WINEDEBUG", "-all"}};
  for (const char* name : {"WINEPREFIX", "HOME", "PATH"}) {
    if (const char* value = std::getenv(name)) environment.emplace(name, value);
  }
  std::string windowsPath = "Z:" + (dir / "ddns-keeper.cmd").string();
  for (char& c : windowsPath) c = c == '/' ? '\\' : c;
  test::Program program(environment, {"wine", "cmd", "/c"}, windowsPath);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (apiServer.requests().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto requests = apiServer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target.rfind(
                "/ddnsapi.php?domain=a&b%20c%20&token=100%&addr=", 0),
            0u)
      << requests[0].target;
  // The log over 10 MB was set aside whole, and a new one begun.
  EXPECT_EQ(fs::file_size(dir / "ddns-keeper.log.1"), oldLog.size());
  EXPECT_NE(
      readFile(dir / "ddns-keeper.log").find("公网IPv4地址: 203.0.113.7\n"),
      std::string::npos);
}

}  // namespace
}  // namespace ddns
