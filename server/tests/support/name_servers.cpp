#include "support/name_servers.h"

namespace ddns::server::test {

const char* kindName(NameServerKind kind) {
  switch (kind) {
    case NameServerKind::kKnot:
      return "knot";
    case NameServerKind::kBind:
      return "bind";
  }
  return "?";
}

std::string whyNoNameServer(NameServerKind) { return "not built yet"; }

NameServer::NameServer(NameServerKind kind, const ddns::test::Namespace& where,
                       NameServerOptions options)
    : kind_(kind), where_(where), options_(std::move(options)) {}

NameServer::~NameServer() = default;

ZonePrimary NameServer::primary(const std::string& address) const {
  return primary(key_, address);
}

ZonePrimary NameServer::primary(const TsigKey& with,
                                const std::string& address) const {
  return {.zone = options_.zone, .address = address, .port = 53, .key = with};
}

std::vector<std::string> NameServer::lookup(std::string_view,
                                            RecordType) const {
  return {};
}

bool NameServer::setRecords(std::string_view, RecordType,
                            const std::vector<std::string>&) const {
  return false;
}

void NameServer::stop() {}
bool NameServer::start() { return false; }
std::string NameServer::log() const { return ""; }

}  // namespace ddns::server::test
