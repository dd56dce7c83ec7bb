/*
 * Starts a Unix helper from a Windows test under wine and later tells it to end. Starting leaves a
 * pipe handle, a process handle and a stop-file path in the caller's HelperProcess; stopping uses
 * them up and resets it. The helper gets the stop file's Unix path, while this side opens the same
 * file through wine's Z: drive.
 */
#include <windows.h>
#include <winsock2.h>

#include <stdexcept>

#include "support/helper_process.h"

namespace ddns::test {
namespace {

// Wine starts Unix programs too; the helper is the Unix python.
std::string quoteArgument(const std::string& arg) {
  // Spaces stay inside one argument and inner quotes are escaped: a"b becomes "a\"b".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void startHelperProcess(const std::vector<std::string>& args,
                        HelperProcess& process) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    throw std::runtime_error("pipe failed");
  }
  // Only the read end may be inherited; a child holding the write end too would keep its own input
  // open.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  // A Unix process started by wine sees no pipe on its standard input, so
  // it is told to stop by a file instead.
  process.stopFile = "/tmp/ddns-test-stop-" +
                     std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount64());
  // args must not be empty. {"/bin/x", "a b"} gives Z:/bin/x "a b" --stop-file "/tmp/...".
  std::string command = "Z:" + args[0];
  for (std::size_t i = 1; i < args.size(); ++i)
    command += " " + quoteArgument(args[i]);
  command += " --stop-file " + quoteArgument(process.stopFile);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                0, nullptr, nullptr, &startup, &info);
  CloseHandle(inRead);
  // Stored before the throw, so stopHelperProcess can still close it after a failed start.
  process.input = reinterpret_cast<long long>(inWrite);
  if (!started) throw std::runtime_error("cannot start " + args[0]);
  CloseHandle(info.hThread);
  // This is a process handle, not a numeric process ID.
  process.id = reinterpret_cast<long long>(info.hProcess);
}

void pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

// Fields holding -1 or an empty path are skipped. Closing the process handle neither ends the
// helper nor waits for it.
void stopHelperProcess(HelperProcess& process) {
  if (process.input != -1) CloseHandle(reinterpret_cast<HANDLE>(process.input));
  if (!process.stopFile.empty()) {
    std::string local = localPath(process.stopFile);
    HANDLE stop = CreateFileA(local.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    if (stop != INVALID_HANDLE_VALUE) CloseHandle(stop);
    // The server looks for the file every tenth of a second.
    Sleep(300);
    DeleteFileA(local.c_str());
  }
  if (process.id != -1) CloseHandle(reinterpret_cast<HANDLE>(process.id));
  process = {};
}

int unusedLoopbackPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Binding to port 0 made the system pick a port, which is read back here. Once the socket
  // closes, nothing reserves it.
  int length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(fd);
  return ntohs(address.sin_port);
}

std::string localPath(const std::string& unixPath) { return "Z:" + unixPath; }

long long currentProcessId() { return GetCurrentProcessId(); }

}  // namespace ddns::test
