/*
 * Runs a real Knot or BIND name server as a child process in a test's network namespace, serving
 * one small zone. The constructor makes a directory under /tmp, generates the keys, writes the
 * zone and the configuration, and calls start(), which forks and then polls until the server
 * answers. stop() and start() may follow each other on the same object, since the directory stays
 * until the destructor; a pid_ above 0 marks a child still to be reaped. Lookups and updates go
 * through run(), which executes kdig and knsupdate in the same namespace.
 */
#include "support/name_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/templates.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A busy CI machine may take a while to start a name server; the wait ends
// as soon as it answers.
constexpr auto kStartBound = seconds(60);
// How long stop() waits after SIGTERM before it turns to SIGKILL.
constexpr auto kStopBound = seconds(10);

std::string randomSecret(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  for (std::size_t got = 0; got < bytes;) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL. For 32 bytes
  // that is 4 * 11 + 1 = 45 characters of room; the returned length is 44, and the resize drops
  // the NUL.
  std::string text(4 * ((bytes + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<unsigned char*>(raw.data()),
                               static_cast<int>(bytes));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Makes the secret as long as the hash's output. Any name but these three, hmac-sha256 among them,
// gets 32 bytes.
std::size_t secretBytes(const std::string& algorithm) {
  if (algorithm == "hmac-sha512") return 64;
  if (algorithm == "hmac-md5") return 16;
  if (algorithm == "hmac-sha1") return 20;
  return 32;
}

// The name as the files write it: without the final dot.
std::string relative(const std::string& name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// tsig-keygen's format.
std::string bindKeyText(const TsigKey& key) {
  return "key \"" + relative(key.name) + "\" {\n\talgorithm " + key.algorithm +
         ";\n\tsecret \"" + key.secret + "\";\n};\n";
}

// keymgr -t's format.
std::string knotKeyText(const TsigKey& key) {
  return "key:\n  - id: " + relative(key.name) +
         "\n    algorithm: " + key.algorithm + "\n    secret: " + key.secret +
         "\n";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  // Marks the test as failed but does not throw, so the caller carries on.
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::string typeName(RecordType type) {
  switch (type) {
    case RecordType::kA:
      return "A";
    case RecordType::kAAAA:
      return "AAAA";
  }
  return "A";
}

bool isAddress(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two; only the return value matters here.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool installed(const char* program) {
  // The name goes into the shell command unquoted, so it must be a plain program name.
  std::string command =
      std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

const char* kindName(NameServerKind kind) {
  switch (kind) {
    case NameServerKind::kKnot:
      return "knot";
    case NameServerKind::kBind:
      return "bind";
  }
  return "?";
}

std::string whyNoNameServer(NameServerKind kind) {
  // The first obstacle found is the one reported, and an empty string means the server can be run.
  // kdig and knsupdate are needed for both kinds, because the lookups and updates here use them.
  if (std::string why = ddns::test::whyNoNamespace(); !why.empty()) return why;
  for (const char* tool : {"kdig", "knsupdate"}) {
    if (!installed(tool)) {
      return std::string(tool) + " is not installed (Debian: knot-dnsutils)";
    }
  }
  switch (kind) {
    case NameServerKind::kKnot:
      if (!installed("knotd")) return "knotd is not installed (Debian: knot)";
      break;
    case NameServerKind::kBind:
      if (!installed("named")) return "named is not installed (Debian: bind9)";
      break;
  }
  return "";
}

NameServer::NameServer(NameServerKind kind, const ddns::test::Namespace& where,
                       NameServerOptions options)
    : kind_(kind), where_(where), options_(std::move(options)) {
  // The final dot makes the name absolute, and writeConfiguration() relies on it for the file name
  // too: "example.com." gives "example.com.zone".
  if (!options_.zone.ends_with('.')) options_.zone += '.';
  char pattern[] = "/tmp/ddns-ns-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "cannot make a directory under /tmp";
    return;
  }
  // Set only once the directory exists, so after a failed mkdtemp the destructor finds it empty
  // and removes nothing.
  directory_ = pattern;
  const std::size_t bytes = secretBytes(options_.algorithm);
  key_ = {"ddns-keeper.", options_.algorithm, randomSecret(bytes)};
  // Two ways to fail authentication: this key has the name the server knows but another secret,
  // while the next has a name the server is never given. Only key_ goes into the configuration.
  wrongSecretKey_ = {key_.name, key_.algorithm, randomSecret(bytes)};
  unknownKey_ = {"ddns-keeper-unknown.", key_.algorithm, randomSecret(bytes)};
  keyFile_ = directory_ + "/ddns-keeper.key";
  wrongSecretKeyFile_ = directory_ + "/wrong-secret.key";
  unknownKeyFile_ = directory_ + "/unknown.key";
  // These are in BIND's format whichever server runs; Knot gets its own copy of the key in
  // writeConfiguration().
  writeFile(keyFile_, bindKeyText(key_));
  writeFile(wrongSecretKeyFile_, bindKeyText(wrongSecretKey_));
  writeFile(unknownKeyFile_, bindKeyText(unknownKey_));
  writeConfiguration();
  ready_ = start();
  if (!ready_) {
    ADD_FAILURE() << kindName(kind_) << " did not answer for " << zone()
                  << " within " << kStartBound.count() << " s; its log:\n"
                  << log();
  }
}

NameServer::~NameServer() {
  // The child is killed and reaped before its directory is removed, so it cannot write there in
  // the meantime. SIGKILL will do, as none of its data is kept.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing from a
    // destructor.
    std::filesystem::remove_all(directory_, ignored);
  }
}

void NameServer::writeConfiguration() {
  const std::string zoneFile = directory_ + "/" + options_.zone + "zone";
  const std::string ttl = std::to_string(options_.ttl);
  // Names without a final dot are relative to $ORIGIN, so in zone example.com. "ns" is
  // ns.example.com. The word hostmaster in the SOA is what waitUntilAnswering() looks for, so the
  // two must change together.
  writeFile(zoneFile, "$ORIGIN " + options_.zone + "\n$TTL " + ttl +
                          "\n@ SOA ns hostmaster 1 3600 600 86400 " + ttl +
                          "\n@ NS ns\nns A 127.0.0.1\n");
  std::string keyFile = keyFile_;
  std::string templateName = "named.conf.in";
  if (kind_ == NameServerKind::kKnot) {
    keyFile = directory_ + "/ddns-keeper.key.conf";
    writeFile(keyFile, knotKeyText(key_));
    templateName = "knot.conf.in";
  }
  std::string text =
      readFile(std::string(DDNS_SERVER_TEST_DIR) + "/support/" + templateName);
  if (text.empty())
    ADD_FAILURE() << "cannot read the template " << templateName;
  // @ZONE@ is filled in with its final dot, @KEY_NAME@ without one, as in the key files.
  writeFile(directory_ + "/server.conf",
            substitute(text, {{"@RUN_DIR@", directory_},
                              {"@DATA_DIR@", directory_},
                              {"@KEY_FILE@", keyFile},
                              {"@KEY_NAME@", relative(key_.name)},
                              {"@ZONE@", options_.zone}}));
}

bool NameServer::start() {
  // A child already started counts as success and is not probed again.
  if (pid_ > 0) return true;
  const std::string config = directory_ + "/server.conf";
  // ip netns exec replaces itself with the program it is given, so the forked pid is the name
  // server's own and the signals sent to pid_ reach it.
  std::vector<std::string> args = {"ip", "netns", "exec", where_.name()};
  switch (kind_) {
    case NameServerKind::kKnot:
      args.insert(args.end(), {"knotd", "-c", config});
      break;
    case NameServerKind::kBind:
      // -g: in the foreground, logging to standard error; -n: a few threads
      // are plenty for a test.
      args.insert(args.end(),
                  {"named", "-g", "-u", "root", "-n", "2", "-c", config});
      break;
  }
  // The argument list and the log path are built before the fork. The test process may have other
  // threads, and a child forked from such a process should not allocate memory before exec.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string logFile = directory_ + "/server.log";
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process, however that ends: a name server left
    // behind would hold its namespace's port and its directory.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the log of an earlier run when the server is started again.
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // _exit skips the exit handlers and stream buffers copied from the test process. The parent
    // sees the early end in waitUntilAnswering().
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << kindName(kind_);
    return false;
  }
  pid_ = pid;
  return waitUntilAnswering();
}

bool NameServer::waitUntilAnswering() {
  const auto deadline = steady_clock::now() + kStartBound;
  // Over TCP first: a port nobody listens on yet refuses at once, where a
  // UDP query would wait out its timeout.
  auto answers = [&](const std::string& options, const char* address) {
    // A reply with the SOA's hostmaster shows that the zone itself is loaded, not merely that the
    // port is open.
    return run("kdig +time=1 +retry=0 +short " + options + " " + options_.zone +
               " SOA @" + address + " 2>/dev/null")
               .find("hostmaster") != std::string::npos;
  };
  while (steady_clock::now() < deadline) {
    int status = 0;
    // A child that has ended is reaped here, and pid_ is cleared so that neither stop() nor the
    // destructor signals a pid the system may have given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << kindName(kind_) << " exited at start; its log:\n"
                    << log();
      return false;
    }
    // All four must succeed in the same round: TCP and UDP, each over IPv4 and IPv6. The first
    // that fails ends the round.
    if (answers("+tcp", "127.0.0.1") && answers("+tcp", "::1") &&
        answers("", "127.0.0.1") && answers("", "::1")) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  // On a timeout the child may still be running; pid_ is kept so the destructor can kill it.
  return false;
}

void NameServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = steady_clock::now() + kStopBound;
  // 0 means the child is still running. Any other result ends the loop, normally because the child
  // has just been reaped.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  pid_ = -1;
}

ZonePrimary NameServer::primary(const std::string& address) const {
  return primary(key_, address);
}

ZonePrimary NameServer::primary(const TsigKey& with,
                                const std::string& address) const {
  // The port can be fixed because each network namespace has its own set of ports.
  return {.zone = options_.zone, .address = address, .port = 53, .key = with};
}

std::vector<std::string> NameServer::lookup(std::string_view name,
                                            RecordType type) const {
  std::string output =
      run("kdig @127.0.0.1 -p 53 +time=2 +retry=0 +short " + std::string(name) +
          " " + typeName(type) + " 2>/dev/null");
  std::vector<std::string> addresses;
  for (const auto& line : ddns::test::splitLines(output)) {
    // kdig +short also prints data that is no address, such as the target of a CNAME; those lines
    // are dropped.
    if (isAddress(line)) addresses.push_back(line);
  }
  // A server may return the records in any order, so they are sorted as text to let tests compare
  // whole lists. An empty list can mean no records or no answer.
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

std::optional<std::uint32_t> NameServer::ttl(std::string_view name,
                                             RecordType type) const {
  // kdig +noall +answer: "NAME TTL CLASS TYPE DATA" per record.
  std::string output =
      run("kdig @127.0.0.1 -p 53 +time=2 +retry=0 +noall +answer " +
          std::string(name) + " " + typeName(type) + " 2>/dev/null");
  for (const auto& line : ddns::test::splitLines(output)) {
    std::istringstream fields(line);
    std::string owner, klass, rrType;
    std::uint32_t seconds = 0;
    if (fields >> owner >> seconds >> klass >> rrType &&
        rrType == typeName(type)) {
      return seconds;
    }
  }
  return std::nullopt;
}

bool NameServer::setRecords(std::string_view name, RecordType type,
                            const std::vector<std::string>& addresses) const {
  std::string owner(name);
  if (!owner.ends_with('.')) owner += '.';
  // The delete and all the adds go out in one update, which a server applies as a whole, so no
  // lookup sees the name half changed. With no addresses only the delete remains, which clears
  // that type.
  std::string script = "server 127.0.0.1 53\nzone " + options_.zone +
                       "\nupdate delete " + owner + " " + typeName(type) + "\n";
  for (const auto& address : addresses) {
    script += "update add " + owner + " " + std::to_string(options_.ttl) + " " +
              typeName(type) + " " + address + "\n";
  }
  script += "send\n";
  const std::string scriptFile = directory_ + "/behind-the-back.txt";
  writeFile(scriptFile, script);
  int status = -1;
  // The secret is Base64, whose characters need no quoting in the shell. With -r 0 there is no
  // retry, so a refusal or a silent server shows up as a non-zero status.
  std::string output =
      run("knsupdate -t 5 -r 0 -y " + key_.algorithm + ":" + key_.name + ":" +
              key_.secret + " " + scriptFile + " 2>&1",
          &status);
  if (status != 0) {
    std::fprintf(stderr, "knsupdate failed (%d):\n%s\n", status,
                 output.c_str());
    return false;
  }
  return true;
}

std::string NameServer::log() const {
  return readFile(directory_ + "/server.log");
}

std::string NameServer::run(const std::string& command, int* status) const {
  // The command is put between single quotes as it stands, so it must not contain one itself.
  // Standard error is captured only where the command redirects it.
  std::string line =
      "ip netns exec " + where_.name() + " sh -c '" + command + "' </dev/null";
  std::string output;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  int rc = ::pclose(pipe);
  // -1 stands for a command ended by a signal, the same value as for a pipe that could not be
  // opened. Callers that need only the output pass no status.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

}  // namespace ddns::server::test
