/*
 * Runs one script in a child interpreter and turns its output into a ScriptResult.
 * run_embedded_script checks the request, pins the script file and starts the child; one thread
 * then feeds standard input while two drain the output streams, all sharing a RunState. The
 * calling thread supervises: it waits until the threads finish or a failure shows, ends the child
 * if the run failed, wakes and joins the threads, and only then reads the collected output. The
 * threads refer to locals of that call, so the joins must come before it returns.
 */
#include "core/provisioning/embedded_script.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/provisioning/embedded_resources.h"
#include "core/provisioning/script_error.h"
#include "core/provisioning/system_tools.h"
#include "platform/child_process.h"
#include "platform/file_status.h"
#include "platform/script_interpreter.h"
#include "platform/thread_name.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// Why the supervision ended. completed means only that the streams ended and the child exited in
// time; its exit code is judged afterwards.
enum class RunOutcome { completed, overflow, os_error, timeout };

// The state one run shares between the supervisor and its three I/O threads.
struct RunState {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t output_budget_used = 0;
  std::string standard_output;
  std::string standard_error_counted;  // never read, only its size matters
  // Counted before the threads are created, so zero can't be seen until all three have run.
  int threads_running = 3;
  // These flags are atomic because the supervisor reads them without holding the mutex.
  std::atomic<bool> overflow{false};
  std::atomic<bool> io_failure{false};
  // Set before the threads are woken at the end, so the reads and writes cut short then are not
  // counted as I/O failures.
  std::atomic<bool> stopping{false};

  void thread_finished() {
    std::lock_guard lock(mutex);
    --threads_running;
    changed.notify_all();
  }
};

void read_stream(ChildProcess& child, OutputStream stream, RunState& state) {
  for (;;) {
    auto piece = child.read_output(stream, SCRIPT_READ_CHUNK);
    // No value is a failed read, while an empty piece below is the normal end of the stream.
    if (!piece) {
      if (!state.stopping) state.io_failure = true;
      return;
    }
    if (piece->empty()) return;
    std::lock_guard lock(state.mutex);
    // Both streams draw on one budget, and the test comes before the addition. With the 64 KiB
    // bound, 65,000 bytes used and a piece of 600 would make 65,600, over 65,536, so the piece is
    // dropped and the run fails.
    if (state.output_budget_used + piece->size() > MAX_SCRIPT_OUTPUT_BYTES) {
      state.overflow = true;
      state.changed.notify_all();
      return;
    }
    state.output_budget_used += piece->size();
    if (stream == OutputStream::standard_output) state.standard_output += *piece;
  }
}

std::vector<std::pair<std::string, std::string>> child_environment(const ScriptHost& host) {
  std::vector<std::pair<std::string, std::string>> environment = script_base_environment();
  for (const auto& [name, value] : host.environment) {
    if (std::find(SCRIPT_ENVIRONMENT_NAMES.begin(), SCRIPT_ENVIRONMENT_NAMES.end(), name) ==
            SCRIPT_ENVIRONMENT_NAMES.end() ||
        value.find('\0') != std::string::npos)
      throw ValueError("script environment name is not allowed");
    environment.emplace_back(name, value);
  }
  return environment;
}

}  // namespace

ScriptHost ScriptHost::from_process_environment() {
  ScriptHost host;
  for (auto name : SCRIPT_ENVIRONMENT_NAMES) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable that is set but empty is treated as unset.
    if (value && *value) host.environment.emplace_back(std::string(name), value);
  }
  return host;
}

ScriptResult run_embedded_script(EmbeddedScript script, const Json& payload, const Deadline& deadline,
                                 const ScriptHost& host) {
  // 1-2: nothing starts for a request outside the contract.
  std::string request = encode_script_request(payload);
  std::string operation = validate_script_request(script, payload);
  auto environment = child_environment(host);

  // 3: the script's identity must not change while the interpreter is resolved.
  const ScriptInterpreter& interpreter_kind = script_interpreter();
  std::filesystem::path root = validated_resource_root(host.resource_root);
  std::filesystem::path script_path =
      immutable_resource_path(root, {std::string(interpreter_kind.resource_directory), script_file_name(script)});
  auto before = status_without_following(script_path);
  std::filesystem::path interpreter = system_tool_path(interpreter_kind.tool, host.system_directory);
  // The checked file stays held open for the whole run: the interpreter is given that very file,
  // or its path while the held file keeps the path from changing.
  std::unique_ptr<OpenedFile> script_file = open_file_without_following(script_path);
  auto after = status_without_following(script_path);
  if (!before || !after || !before->same_identity(*after) || !script_file)
    throw WindowsScriptError(std::string(RESOURCE_CHANGED));
  // The comparison above looks at the path; this one looks at the open file itself, so a file
  // swapped in just for the opening is noticed.
  FileStatus opened = script_file->status();
  if (!opened.same_identity(*before) || opened.kind != FileKind::regular || opened.link_count != 1 ||
      !owner_is_trusted(opened.owner) || opened.writable_by_group_or_others())
    throw WindowsScriptError(std::string(RESOURCE_CHANGED));

  // 4
  if (deadline.expired()) return ScriptResult{false, "timeout", Json::object()};

  // 5
  ProcessSpec launch;
  launch.executable = interpreter;
  launch.arguments =
      script_interpreter_arguments(interpreter_kind.passes_open_file ? passed_file_path() : script_path.string());
  // A borrowed pointer: script_file is declared before the child and so outlives it.
  if (interpreter_kind.passes_open_file) launch.passed_file = script_file.get();
  launch.working_directory = host.system_directory ? *host.system_directory : system_directory();
  launch.environment = std::move(environment);
  std::unique_ptr<ChildProcess> child;
  try {
    child = start_child_process(launch);
  } catch (const OsError&) {
    return ScriptResult{false, "os_error", Json::object()};
  }

  // 6
  RunState state;
  std::thread writer([&] {
    set_current_thread_name("quorvan-script-io-stdin");
    if (!child->write_input(request) && !state.stopping) state.io_failure = true;
    // Closing the pipe marks the end of the request; a script that reads to the end of its input
    // would wait without it.
    child->close_input();
    state.thread_finished();
  });
  std::thread output_reader([&] {
    set_current_thread_name("quorvan-script-io-stdout");
    read_stream(*child, OutputStream::standard_output, state);
    state.thread_finished();
  });
  std::thread error_reader([&] {
    set_current_thread_name("quorvan-script-io-stderr");
    read_stream(*child, OutputStream::standard_error, state);
    state.thread_finished();
  });

  // 7
  auto failure_outcome = [&]() -> std::optional<RunOutcome> {
    // The order decides when several conditions hold: too much output is reported before an I/O
    // failure, and that before a timeout.
    if (state.overflow) return RunOutcome::overflow;
    if (state.io_failure) return RunOutcome::os_error;
    if (deadline.expired()) return RunOutcome::timeout;
    return std::nullopt;
  };
  RunOutcome outcome = RunOutcome::completed;
  for (;;) {
    if (auto failed = failure_outcome()) {
      outcome = *failed;
      break;
    }
    std::unique_lock lock(state.mutex);
    if (state.threads_running == 0) break;
    // A notification sent between the failure check and the lock is missed, so the wait is cut
    // into slices of at most 0.02 seconds, and less when the deadline is nearer.
    double slice = std::min(SCRIPT_POLL_SECONDS, deadline.remaining());
    state.changed.wait_for(lock, std::chrono::duration<double>(slice));
  }
  if (outcome == RunOutcome::completed) {
    // The last thread may have set a flag after the loop's check and before its count reached
    // zero, so the flags are read once more.
    if (auto failed = failure_outcome())
      outcome = *failed;
    else if (!child->wait_for_exit(deadline.remaining()))
      outcome = RunOutcome::timeout;
  }

  // 8
  if (outcome != RunOutcome::completed) {
    child->terminate();
    // The process group gets 0.5 seconds to end by itself and up to 1 second more after the kill,
    // so a failed run can pass its deadline by about 1.5 seconds.
    if (!child->wait_for_group_exit(SCRIPT_TERMINATE_WAIT_SECONDS)) {
      child->kill();
      child->wait_for_group_exit(SCRIPT_KILL_WAIT_SECONDS);
    }
  }
  state.stopping = true;
  // Releases threads still blocked on a pipe, without which the joins could hang.
  child->wake_all();
  writer.join();
  output_reader.join();
  error_reader.join();

  // 9
  switch (outcome) {
    case RunOutcome::overflow:
      throw WindowsScriptError(std::string(INVALID_SCRIPT_RESULT));
    case RunOutcome::timeout:
      return ScriptResult{false, "timeout", Json::object()};
    case RunOutcome::os_error:
      return ScriptResult{false, "os_error", Json::object()};
    case RunOutcome::completed:
      break;
  }
  if (state.output_budget_used > MAX_SCRIPT_OUTPUT_BYTES) throw WindowsScriptError(std::string(INVALID_SCRIPT_RESULT));
  // A missing exit code counts as 1, so output is parsed only after a known exit code of 0.
  if (child->exit_code().value_or(1) != 0) return ScriptResult{false, "os_error", Json::object()};
  return parse_script_result(operation, state.standard_output);
}

ScriptRunner script_runner_for(ScriptHost host) {
  // The runner holds its own copy of the host and may outlive the caller's.
  return [host = std::move(host)](EmbeddedScript script, const Json& payload, const Deadline& deadline) {
    return run_embedded_script(script, payload, deadline, host);
  };
}

}  // namespace quorvan
