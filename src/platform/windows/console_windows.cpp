#include <string>

#include "platform/console.h"
#include "platform/windows/windows_text.h"

namespace ddns::platform {

// One write call for the whole line, to the console as UTF-16 or to a file or
// pipe as the UTF-8 bytes themselves.
void writeToStandardOutput(const std::string& whole) {
  // Looked up for each line: standard output may be changed while running.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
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
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0) {
      return;
    }
    data += written;
    left -= written;
  }
}

// A file on disk (the start script's log; FILE_TYPE_DISK in GetFileType,
// learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-getfiletype) never
// waits for a reader, so the caller writes to it itself. Neither a console
// nor a pipe can tell beforehand whether a write would wait (a console does
// while someone selects text in its window), so their lines go out from the
// writer thread.
bool writeToStandardOutputAtOnce(const std::string& whole) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      GetFileType(out) != FILE_TYPE_DISK) {
    return false;
  }
  writeToStandardOutput(whole);
  return true;
}

}  // namespace ddns::platform
