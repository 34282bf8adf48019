/*
 * Maps endpoint failure kinds to string literals, which stay valid for the whole run and must not
 * be freed.
 */
#include "platform/service_endpoint.h"

namespace quorvan {

const char* endpoint_failure_name(EndpointFailure failure) {
  switch (failure) {
    case EndpointFailure::timeout: return "timeout";
    case EndpointFailure::more_data: return "more_data";
    case EndpointFailure::not_found: return "not_found";
    case EndpointFailure::busy: return "busy";
    case EndpointFailure::in_use: return "in_use";
    case EndpointFailure::closed: return "closed";
    case EndpointFailure::access_denied: return "access_denied";
    case EndpointFailure::failed: return "failed";
  }
  // A value matching no case yields the same text as EndpointFailure::failed.
  return "failed";
}

}  // namespace quorvan
