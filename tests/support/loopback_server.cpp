/*
 * Runs the scripted server as a child process and reads back what it saw. The constructor writes
 * the script to a scratch file, turns the options into command line arguments, starts the process
 * and waits for the file that names its port. From then on the server reports through its log,
 * tab-separated lines that requests() and the counters read afresh on each call. Scratch paths are
 * Unix paths: the server gets them as they are, and this process opens them through localPath.
 */
#include "support/loopback_server.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/helper_process.h"

namespace ddns::test {
namespace {

std::string scratchPath(const std::string& what) {
  // The process id keeps test processes apart and the counter keeps calls apart, also across
  // threads: /tmp/ddns-test-1234-0-server.log, then /tmp/ddns-test-1234-1-script.json.
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::ostringstream path;
  path << (dir != nullptr && *dir != '\0' ? dir : "/tmp") << "/ddns-test-"
       << currentProcessId() << "-" << counter++ << "-" << what;
  return path.str();
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign: "a%09b" gives a tab between a and b,
    // while a final "%4" is copied as it stands. Escapes let a field hold the tabs that separate
    // fields in the log.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(
          static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string testCAFile() { return DDNS_TEST_CERT_DIR "/ca.pem"; }

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

LoopbackServer::LoopbackServer(ServerOptions options)
    : options_(std::move(options)), logPath_(scratchPath("server.log")) {
  std::string scriptPath = scratchPath("script.json");
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // the server starts.
  std::ofstream(localPath(scriptPath)) << options_.script;

  // The launcher comes first, so its command is what gets started and the Python command line
  // becomes its arguments.
  std::vector<std::string> args = options_.launcher;
  args.insert(
      args.end(),
      {DDNS_PYTHON, DDNS_TEST_SUPPORT_DIR "/loopback_server.py", "--script",
       scriptPath, "--log", logPath_, "--port", std::to_string(options_.port)});
  if (options_.tls || options_.proxy) {
    args.insert(args.end(), {"--cert", DDNS_TEST_CERT_DIR "/server.pem",
                             "--key", DDNS_TEST_CERT_DIR "/server.key"});
  }
  if (options_.deadlineSeconds > 0) {
    args.insert(args.end(),
                {"--deadline", std::to_string(options_.deadlineSeconds)});
  }
  if (options_.proxy) args.push_back("--proxy");
  if (options_.ipv6) args.push_back("--ipv6");
  if (!options_.address.empty()) {
    args.insert(args.end(), {"--address", options_.address});
  }
  if (!options_.proxyCredentials.empty()) {
    args.insert(args.end(), {"--proxy-auth", options_.proxyCredentials});
  }
  if (options_.stallHandshake) args.push_back("--stall-handshake");
  if (options_.h2SettingsFlood) args.push_back("--h2-settings-flood");
  if (options_.h2) args.push_back("--h2");
  // The other DNS options have no effect unless silentDNS is set.
  if (!options_.silentDNS.empty()) {
    args.insert(args.end(), {"--silent-dns", options_.silentDNS});
    if (options_.dnsAnswersAfterSeconds > 0) {
      args.insert(args.end(),
                  {"--dns-answers-after",
                   std::to_string(options_.dnsAnswersAfterSeconds)});
    }
    if (!options_.dnsReplies.empty()) {
      std::string replies;
      for (const auto& reply : options_.dnsReplies) {
        replies += (replies.empty() ? "" : ",") + reply;
      }
      args.insert(args.end(), {"--dns-replies", replies});
    }
    if (options_.dnsDelaySeconds > 0) {
      args.insert(args.end(),
                  {"--dns-delay", std::to_string(options_.dnsDelaySeconds)});
    }
  }
  if (options_.idleTimeoutSeconds > 0) {
    args.insert(args.end(), {"--idle-timeout",
                             std::to_string(options_.idleTimeoutSeconds)});
  }

  std::string portPath = scratchPath("port");
  args.insert(args.end(), {"--port-file", portPath});
  startHelperProcess(args, process_);
  // The server names its port in a file once it listens.
  for (int waited = 0; port_ == 0 && waited < 20000; waited += 10) {
    std::ifstream portFile(localPath(portPath));
    std::string word;
    if (portFile >> word >> port_) break;
    port_ = 0;
    pause(10);
  }
  std::remove(localPath(portPath).c_str());
  if (port_ == 0) {
    // The destructor does not run when a constructor throws, so the process has to be stopped
    // here.
    stopHelperProcess(process_);
    throw std::runtime_error("the loopback server did not start");
  }
  std::remove(localPath(scriptPath).c_str());
}

LoopbackServer::~LoopbackServer() {
  // The server writes the log, so it is stopped before the log is removed.
  stopHelperProcess(process_);
  std::remove(localPath(logPath_).c_str());
}

std::string LoopbackServer::url(const std::string& path) const {
  if (!options_.address.empty()) {
    bool v6 = options_.address.find(':') != std::string::npos;
    return std::string(options_.tls ? "https://" : "http://") +
           (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
           std::to_string(port_) + path;
  }
  std::string base = options_.ipv6
                         ? (options_.tls ? "https://[::1]:" : "http://[::1]:")
                     : options_.tls ? "https://localhost:"
                                    : "http://127.0.0.1:";
  return base + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::vector<RecordedRequest> requests;
  std::ifstream log(localPath(logPath_));
  std::string line;
  while (std::getline(log, line)) {
    auto fields = splitTabs(line);
    // A request line holds the connection number, the method and the target. The H lines after it
    // add headers to the latest request.
    if (fields[0] == "REQ" && fields.size() == 4) {
      requests.push_back(
          {std::stoi(fields[1]), unescape(fields[2]), unescape(fields[3]), {}});
    } else if (fields[0] == "H" && !requests.empty()) {
      // A header with an empty value has only two fields, because splitTabs drops the last one.
      requests.back().headers.emplace_back(
          unescape(fields[1]), fields.size() > 2 ? unescape(fields[2]) : "");
    }
  }
  return requests;
}

int LoopbackServer::countLogLines(const std::string& kind) const {
  std::ifstream log(localPath(logPath_));
  std::string line;
  int count = 0;
  while (std::getline(log, line)) count += line.rfind(kind + "\t", 0) == 0;
  return count;
}

}  // namespace ddns::test
