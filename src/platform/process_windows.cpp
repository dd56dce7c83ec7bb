/*
 * Sets the Windows error mode, sleeps for whole seconds and reads environment variables through
 * the wide-character API, converting names and values at the boundary.
 */
#include <string>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace ddns::platform {

void prepareProcess() {
  // Unattended: no dialog box may ever wait for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
}

void sleepFor(std::chrono::seconds duration) {
  Sleep(static_cast<DWORD>(duration.count() * 1000));
}

std::optional<std::string> readEnvironment(const char* name) {
  std::wstring wideName = widen(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  // The first call's size counts the closing NUL and this length does not: "abc" gives 4, then 3,
  // so the resize drops it.
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(length);
  return narrow(value);
}

}  // namespace ddns::platform
