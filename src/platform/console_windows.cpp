#include <string>

#include "platform/console.h"
#include "platform/windows_text.h"

namespace ddns::platform {

void printLine(std::string_view line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page.
    std::wstring wide = widen(whole);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written,
                  nullptr);
    return;
  }
  // A file or a pipe gets the UTF-8 bytes as they are: no CRLF, no BOM.
  DWORD written = 0;
  WriteFile(out, whole.data(), static_cast<DWORD>(whole.size()), &written,
            nullptr);
}

}  // namespace ddns::platform
