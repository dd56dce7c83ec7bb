/*
 * Runs helper processes through posix_spawnp and ends them again, with HelperProcess carrying the
 * pid and the pipe's write end from startHelperProcess to stopHelperProcess.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/helper_process.h"

extern char** environ;

namespace ddns::test {
namespace {}  // namespace

void startHelperProcess(const std::vector<std::string>& args,
                        HelperProcess& process) {
  int toChild[2];
  // Close-on-exec, so that no other child keeps the server's input open.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard input does not inherit close-on-exec, so it survives the exec while
  // both original pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  // argv needs writable char pointers, which the const strings in `args` cannot give.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  // Stored before the result is checked, so after a failed start stopHelperProcess can still close
  // the pipe.
  process.input = toChild[1];
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  process.id = pid;
}

void pause(int milliseconds) {
  ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

void stopHelperProcess(HelperProcess& process) {
  if (process.input >= 0) ::close(static_cast<int>(process.input));
  // An id of -1 must not reach kill, where it means every process this one may signal.
  if (process.id > 0) {
    ::kill(static_cast<pid_t>(process.id), SIGKILL);
    ::waitpid(static_cast<pid_t>(process.id), nullptr, 0);
  }
  // Resets both numbers to -1, so a second call does nothing.
  process = {};
}

int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, which makes bind choose a free one; getsockname then reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string localPath(const std::string& unixPath) { return unixPath; }

long long currentProcessId() { return ::getpid(); }

}  // namespace ddns::test
