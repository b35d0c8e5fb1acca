// Device tracking: tells each user's file server, on the "TRACKING" task's schedule, that this
// device runs the service, with its version and operating system.
#pragma once
#include "task/task.hpp"

namespace quillet {

// Posts the device-tracking report for every "CFS" user of the database, in table order, each
// inside that user's error-reporting scope. Keeps no state between ticks; does nothing while
// passive.
class Tracking : public TaskHandler {
  public:
    explicit Tracking(EngineBus& bus) : TaskHandler(bus) {}

    // A failed post is logged by the file-server client and the next user follows; a database
    // failure (reading the users or making a user's client) ends the tick.
    void tick_active() override;
};

}  // namespace quillet
