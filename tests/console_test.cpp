// The Windows build writing to a console: under wine, `script` gives it one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/program.h"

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

}  // namespace
}  // namespace ddns
