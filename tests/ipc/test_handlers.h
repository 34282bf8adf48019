#pragma once

#include <map>

#include "core/protocol/service_protocol.h"
#include "core/strict_json.h"

namespace quorvan::testing {

inline constexpr const char* TEST_ORIGIN = "https://machine-center.quorvan.example";

// A result that passes the action's result schema.
Json valid_result(ServiceAction action);
// A payload that passes the action's payload schema.
Json valid_payload(ServiceAction action);
// A handler table whose handlers answer valid_result unless overridden.
ServiceHandlers handler_table(const std::map<ServiceAction, ServiceHandler>& overrides = {});

}  // namespace quorvan::testing
