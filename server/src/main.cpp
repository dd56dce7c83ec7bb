// ddns-keeper-server: the command line, then the server and its signals.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "log.h"
#include "server.h"
#include "service_manager.h"

namespace {

using ddns::server::ServiceEnvironment;
using ddns::server::ServiceNotifier;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The one read of the environment. The sockets' variables are unset as
// sd_listen_fds(3) does, so that no program started later takes the sockets
// for its own.
ServiceEnvironment readServiceEnvironment() {
  ServiceEnvironment environment;
  environment.listenPid = variable("LISTEN_PID");
  environment.listenFds = variable("LISTEN_FDS");
  environment.notifySocket = variable("NOTIFY_SOCKET");
  environment.watchdogUsec = variable("WATCHDOG_USEC");
  environment.watchdogPid = variable("WATCHDOG_PID");
  environment.credentialsDirectory = variable("CREDENTIALS_DIRECTORY");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return environment;
}

std::string readInput(std::size_t limit) {
  std::string input;
  char buffer[1024];
  while (input.size() <= limit) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

int serve(const std::string& configPath,
          const ServiceEnvironment& environment) {
  // Signals wait for sigwaitinfo below, on this thread alone: every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // 1,024 connections and the sockets beside them need more descriptors
  // than the usual soft limit; the hard one is the system's to set.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto handed = ddns::server::socketsFromServiceManager(
      environment.listenPid, environment.listenFds, ::getpid());
  if (handed.error) {
    std::cerr << handed.error->text << "\n";
    return 1;
  }
  auto server = ddns::server::Server::start(configPath, handed.value,
                                            environment.credentialsDirectory);
  if (server.error) {
    std::cerr << server.error->text << "\n";
    return 1;
  }
  const ServiceNotifier notifier(environment.notifySocket);
  notifier.notify("READY=1");
  if (auto interval = ddns::server::watchdogInterval(
          environment.watchdogUsec, environment.watchdogPid, ::getpid())) {
    server.value->startWatchdog(*interval, notifier);
  }
  for (;;) {
    int signal = sigwaitinfo(&signals, nullptr);
    if (signal == SIGHUP) {
      notifier.notify(ddns::server::reloadingState());
      server.value->reload();
      // A refused file leaves the old settings serving: ready all the same.
      notifier.notify("READY=1");
    } else if (signal == SIGTERM || signal == SIGINT) {
      notifier.notify("STOPPING=1");
      break;
    }
  }
  bool idle = server.value->stop();
  ddns::server::flushLog();
  // A DNS exchange still under way ends at its own deadline; the process
  // does not wait for it.
  if (!idle) ::_exit(0);
  server.value.reset();
  ddns::server::flushLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ServiceEnvironment environment = readServiceEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  ddns::server::Command command = ddns::server::parseCommandLine(args);
  if (command.kind == ddns::server::Command::Kind::kRun) {
    return serve(command.configPath, environment);
  }
  std::string input;
  if (command.kind == ddns::server::Command::Kind::kHashToken) {
    input = readInput(ddns::server::kMaxTokenInput);
  }
  auto output = ddns::server::runCommand(command, input,
                                         environment.credentialsDirectory);
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  return output.exitCode;
}
