// Which workers answer a request. The page polls /status and /version all the time and expects
// quick answers; an edit may download a large file, and a request from a page whose domain record
// is not known yet waits up to ten seconds for it. Each kind has workers of its own, so that no
// page, hostile or just slow, can make the quick answers wait.
#pragma once
#include <cstddef>
#include <vector>

#include "engine/http_server.hpp"

namespace quillet {

enum RequestLane : int {
    LANE_QUICK = 0,        // version, status, preflights, refusals
    LANE_WORK = 1,         // edit, oauth, terminate
    LANE_ORIGIN_WAIT = 2,  // anything whose Origin needs a domain-record download first
};

// Workers of each lane, in lane order.
std::vector<std::size_t> lane_workers();

// The lane of `exchange`: by its Origin (when its check cannot be answered from memory) and then
// by its path.
int request_lane(const HttpExchange& exchange);

}  // namespace quillet
