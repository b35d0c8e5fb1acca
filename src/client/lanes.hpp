// Which threads answer a request. The page polls /status and /version all the time and expects
// quick answers, which come from memory: the server's reactor answers them itself, without a
// hand-off to a worker. An edit may download a large file, and a request from a page whose domain
// record is not known yet waits up to ten seconds for it: each of these kinds has workers of its
// own, so that no page, hostile or just slow, can make the quick answers wait. Full TLS handshakes
// (the server key's costly operation) have threads of their own too.
#pragma once
#include <cstddef>
#include <vector>

#include "engine/http_server.hpp"

namespace quillet {

enum RequestLane : int {
    LANE_QUICK = 0,        // version, status, preflights, refusals: answered by the reactor
    LANE_WORK = 1,         // edit, oauth, terminate
    LANE_ORIGIN_WAIT = 2,  // anything whose Origin needs a domain-record download first
};

// Sets the lanes' workers, the lanes the reactor answers and the handshake workers.
void configure_lanes(HttpLimits& limits);

// The lane of `exchange`: by its Origin (when its check cannot be answered from memory) and then
// by its path.
int request_lane(const HttpExchange& exchange);

}  // namespace quillet
