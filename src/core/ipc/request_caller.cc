/*
 * Keeps the account being served in a per-thread value that nested scopes set and put back; a
 * negative account clears it.
 */
#include "core/ipc/request_caller.h"

namespace quorvan {
namespace {

thread_local std::optional<std::int64_t> serving;

}  // namespace

std::optional<std::int64_t> current_request_caller() { return serving; }

RequestCallerScope::RequestCallerScope(std::int64_t account) : previous_(serving) {
  if (account >= 0) serving = account;
  else serving.reset();
}

RequestCallerScope::~RequestCallerScope() { serving = previous_; }

}  // namespace quorvan
