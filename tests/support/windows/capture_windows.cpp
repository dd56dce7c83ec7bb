// The parts of program.h that the Windows tests use. The whole program is
// tested from the Linux tests, which run the Windows build under wine.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "support/program.h"

namespace ddns::test {

std::string captureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char directory[MAX_PATH];
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, directory);
  GetTempFileNameA(directory, "out", 0, path);
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  body();
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  std::string text;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    text.append(buffer, read);
  }
  CloseHandle(file);
  DeleteFileA(path);
  return text;
}

bool canMakeNetworkNamespaces() { return false; }

bool programRunsUnderWine() { return false; }

std::string runInNewNetworkNamespace(const std::function<void()>&,
                                     const std::string&) {
  throw std::logic_error("no network namespaces on Windows");
}

}  // namespace ddns::test
