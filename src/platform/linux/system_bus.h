#pragma once

#include <systemd/sd-bus.h>

namespace quorvan::system_bus {

// Owners of sd-bus objects: each frees what it holds when it goes out of scope.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

struct BusMessage {
  sd_bus_message* message = nullptr;
  ~BusMessage() { sd_bus_message_unref(message); }
};

}  // namespace quorvan::system_bus
