// The program: reads its three settings once, then every interval finds the
// machine's addresses, prints them and sends the preferred one to the
// dynamic-DNS API, until the process is ended from outside.

#include <string>

#include "address_discovery.h"
#include "build_config.h"
#include "dns_update.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace ddns {
namespace {

constexpr std::chrono::seconds interval = config::passInterval;

struct Settings {
  std::string domain;
  std::string token;
  std::string apiURL;
};

// An unset or empty variable takes the build's fallback; any other value is
// used exactly as it stands.
std::string setting(const char* name, const char* fallback) {
  auto value = platform::readEnvironment(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

void runPass(platform::HttpClient& client, const Settings& settings) {
  auto ipv4 = getIPv4(client, config::ipEchoURL);
  if (ipv4.error) {
    platform::printLabelled("获取IPv4地址出错:", ipv4.error->text);
  } else {
    platform::printLine("公网IPv4地址: " + ipv4.value);
  }
  std::string ipv6 = getIPv6();
  platform::printLine("公网IPv6地址: " + ipv6);

  const std::string* addr = nullptr;
  if (ipv6 != ipv6NotFound) {
    addr = &ipv6;
  } else if (ipv4.value != ipv4NotFound) {
    // Also taken after a failed lookup: the update then goes out with an
    // empty address and the API decides what that means.
    addr = &ipv4.value;
  }
  if (addr == nullptr) {
    platform::printLine("无法获取有效的公网IP地址");
    return;
  }
  updateDNS(client, settings.domain, settings.token, *addr, settings.apiURL);
}

}  // namespace
}  // namespace ddns

int main() {
  using namespace ddns;
  platform::prepareProcess();
  platform::initializeHttp();
  Settings settings;
  settings.domain = setting("DOMAIN", config::defaultDomain);
  settings.token = setting("TOKEN", config::defaultToken);
  settings.apiURL = setting("API_URL", config::defaultApiURL);

  platform::HttpClientOptions options;
  options.environment = platform::readEnvironment;
  options.requestTimeout = config::requestTimeout;
  platform::HttpClient client(std::move(options));
  platform::notifyServiceManager("READY=1");
  // Only the bench's leak-check and callgrind copies define DDNS_PASS_LIMIT,
  // so that they end by themselves and tear down normally; the shipped
  // program never stops.
#ifdef DDNS_PASS_LIMIT
  for (int pass = 0; pass < DDNS_PASS_LIMIT; ++pass) {
#else
  for (;;) {
#endif
    runPass(client, settings);
    // Once per pass, so a pass stuck for good lets the watchdog's time run
    // out; the sleep is in that time too, and nothing wakes between passes.
    platform::notifyServiceManager("WATCHDOG=1");
    platform::sleepFor(interval);
  }
}
