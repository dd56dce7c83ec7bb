#include <string>

#include "platform/process.h"
#include "platform/windows/windows_text.h"

namespace ddns::platform {

void prepareProcess() {
  // Unattended: no dialog box may ever wait for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  // In a console with QuickEdit on, one click starts a selection that holds
  // every write to the console until a key is pressed. Standard output being
  // that console, QuickEdit is turned off for it; the console's own input
  // handle carries the setting, whatever standard input is ("SetConsoleMode
  // function", learn.microsoft.com/windows/console/setconsolemode:
  // ENABLE_EXTENDED_FLAGS must come with the change).
  DWORD outMode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &outMode)) return;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  DWORD inMode = 0;
  if (GetConsoleMode(input, &inMode) && (inMode & ENABLE_QUICK_EDIT_MODE)) {
    SetConsoleMode(input, (inMode & ~DWORD{ENABLE_QUICK_EDIT_MODE}) |
                              ENABLE_EXTENDED_FLAGS);
  }
  CloseHandle(input);
}

void sleepFor(std::chrono::seconds duration) {
  Sleep(static_cast<DWORD>(duration.count() * 1000));
}

std::int64_t processID() { return GetCurrentProcessId(); }

std::optional<std::string> readEnvironment(const char* name) {
  std::wstring wideName = widen(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(length);
  return narrow(value);
}

}  // namespace ddns::platform
