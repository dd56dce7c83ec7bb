// The parts of the update server's bench, one a file, each printing its
// figures through `report`; they throw when a step fails.
#pragma once

#include "figures.h"

namespace ddns::server::bench {

// nochg requests a second and their p50/p99 latency with wrk (64 kept
// connections, plain HTTP and TLS), beside nginx serving a fixed 200 reply
// of the same size with as many workers as the server has polling threads.
void measureThroughput(Report& report, Stage& stage);

// The server's resident memory at rest and with 1,000 idle connections,
// plain and TLS; the static build's beside it, where tools/bench made one.
void measureIdleMemory(Report& report, Stage& stage);

// From an update request for a new address to the primary (Knot) answering
// with it.
void measurePropagation(Report& report, Stage& stage);

// What the parts above set up: the server with the bench's settings started
// in the stage's server namespace (TLS or not): this build's, or `program`.
std::unique_ptr<test::ServerProcess> startServer(
    Stage& stage, bool tls, const std::string& program = "");

}  // namespace ddns::server::bench
