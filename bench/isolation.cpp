// The bench's own namespaces (network, PID and mount, as root) and the copy
// of the system's trust store that holds the test CA too.

#include <curl/curl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "support.h"

namespace ddns::bench {

// Moves the bench into network, PID and mount namespaces when it runs as root, and prepares trust
// stores that also hold the test CA. The flag below links the two halves: enterNamespaces sets it
// in the forked child alone, and standInSystemTrustStore reads it to choose between mounting its
// copy over the system's paths and just naming the copy in systemTrustDirectory. So the namespaces
// must come first, also because /tmp is replaced there and scratch files written earlier would
// disappear from view.
bool isolated = false;

namespace {

pid_t benchChild = -1;
// Runs in the waiting parent and only calls kill, which is async-signal-safe. The check matters
// because kill with -1 would signal every process it may reach.
extern "C" void forwardSignal(int signal) {
  if (benchChild > 0) ::kill(benchChild, signal);
}

// A new network namespace starts with its loopback down. The flags are read first and IFF_UP is
// added to them, so the others keep their values.
bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The namespaces, and every process in them, end with the child; the child
// ends with this process.
void enterNamespaces() {
  if (::geteuid() != 0) return;
  // CLONE_NEWPID applies to children only, not to the caller, hence the fork below.
  if (::unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) {
    std::cerr << "note: cannot make namespaces (" << std::strerror(errno)
              << "); running on the host's loopback\n";
    return;
  }
  // Text still buffered at the fork would be printed by both processes.
  std::cout.flush();
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This namespace's /proc, without touching the host's mounts, and a /tmp
    // of its own: the test servers name their files by process id, which is
    // the same small number in every bench's PID namespace, so two benches
    // at once would otherwise share them.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") !=
            0 ||
        !bringLoopbackUp()) {
      std::cerr << "cannot set up the namespaces: " << std::strerror(errno)
                << "\n";
      std::_Exit(1);
    }
    isolated = true;
    // Only the child returns to the caller and runs the bench; the parent stays below and exits
    // with the child's status.
    return;
  }
  benchChild = child;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  int status = 0;
  // The handlers are set without SA_RESTART, so a forwarded signal interrupts waitpid with EINTR
  // and the wait has to start again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

std::optional<std::string> systemTrustStoreWithTestCA(
    const std::string& scratch) {
  std::string system = readFile("/etc/ssl/certs/ca-certificates.crt");
  if (system.empty()) return std::nullopt;
  std::string path = scratch + "-trust.pem";
  // The newline keeps the test CA's BEGIN line off the last line of a bundle that does not end in
  // one.
  std::ofstream(path) << system << "\n" << readFile(test::testCAFile());
  return path;
}

namespace {

// The system's trust store as libcurl has it built in.
struct SystemTrustStore {
  std::string dir;
  std::string bundle;
};

std::optional<SystemTrustStore> builtInTrustStore() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl->capath == nullptr || curl->cainfo == nullptr) return std::nullopt;
  return SystemTrustStore{curl->capath, curl->cainfo};
}

std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  // A non-zero exit status throws, so partial output is never taken for a result.
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return trim(output);
}

}  // namespace

std::optional<std::string> standInSystemTrustStore(const std::string& scratch) {
  namespace fs = std::filesystem;
  auto system = builtInTrustStore();
  if (!system || !fs::is_directory(system->dir) ||
      !fs::is_regular_file(system->bundle)) {
    return std::nullopt;
  }
  std::string dir = scratch + "-certs";
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(system->dir)) {
    // Links are copied as links, so the hash names keep pointing at their neighbours within the
    // copy.
    fs::copy(entry.path(), fs::path(dir) / entry.path().filename(),
             fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  }
  const std::string name = fs::path(system->bundle).filename().string();
  const std::string bundle = dir + "/" + name;
  // The copied bundle may be a symlink; writing through it would change the file it points to, so
  // it is removed first.
  fs::remove(bundle);
  std::ofstream(bundle) << readFile(system->bundle) << "\n"
                        << readFile(test::testCAFile());
  fs::copy_file(test::testCAFile(), dir + "/ddns-keeper-bench-test-ca.pem");
  std::string hash = commandOutput("openssl x509 -hash -noout -in '" +
                                   test::testCAFile() + "'");
  // OpenSSL looks a CA up by its subject hash plus a counter from 0. If hash.0 and hash.1 are
  // taken, the link becomes hash.2. is_symlink also catches dangling links, which exists reports
  // as absent.
  for (int n = 0;; ++n) {
    fs::path link = dir + "/" + hash + "." + std::to_string(n);
    if (fs::is_symlink(link) || fs::exists(link)) continue;
    fs::create_symlink("ddns-keeper-bench-test-ca.pem", link);
    break;
  }
  if (!isolated) {
    systemTrustDirectory = dir;
    return dir;
  }
  // With /etc/ssl/certs and /etc/ssl/certs/ca-certificates.crt one mount covers both; a bundle at
  // /etc/ssl/cert.pem needs a second.
  bool bundleInDir = system->bundle == system->dir + "/" + name;
  if (::mount(dir.c_str(), system->dir.c_str(), nullptr, MS_BIND, nullptr) !=
          0 ||
      (!bundleInDir && ::mount(bundle.c_str(), system->bundle.c_str(), nullptr,
                               MS_BIND, nullptr) != 0)) {
    throw std::runtime_error("cannot mount the trust store over " +
                             system->dir + ": " + std::strerror(errno));
  }
  return dir;
}

}  // namespace ddns::bench
