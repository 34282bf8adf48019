#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace quorvan::testing {

// Stack of a thread that runs a parser in the hostile tests: small enough that recursion over a
// deeply nested input overflows it (and crashes the test) instead of hiding behind 8 MiB.
inline constexpr std::size_t SMALL_STACK_BYTES = 256 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it; an exception it
// throws is rethrown here.
inline void run_on_small_stack(const std::function<void()>& work, std::size_t stack_bytes = SMALL_STACK_BYTES) {
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* running = static_cast<Job*>(argument);
        try {
          (*running->work)();
        } catch (...) {
          running->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) throw std::runtime_error("cannot start a small-stack thread");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quorvan::testing
