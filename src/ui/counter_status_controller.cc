/*
 * Keeps the state behind a counter-status view: the printer choices, the displayed texts and which
 * buttons are usable. Polls, reports and service starts run on worker threads, and each posts its
 * result to the UI thread, where a finish method updates the display and notifies the listener.
 * In-flight flags admit one operation of each kind at a time. Workers hold only a weak reference
 * to the controller, so it may go away while they run. Repeated polling is tied to a generation
 * number that changes with visibility and on closing, which retires timers armed earlier.
 */
#include "ui/counter_status_controller.h"

#include <exception>
#include <utility>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

std::string text_member(const Json& status, const char* key) {
  if (!status.is_object()) return "";
  auto it = status.find(key);
  return it != status.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compares text after case folding, so host names differing only in case match. Nothing is
// resolved, so a host name and its numeric address count as different.
bool same_address(const std::string& a, const std::string& b) { return case_fold(a) == case_fold(b); }

bool has_counters(const Json& status) {
  auto it = status.find("latest_counters");
  return it != status.end() && it->is_object() && !it->empty();
}

}  // namespace

CounterTabServices CounterTabServices::create_default(std::shared_ptr<const ServiceFacade> facade) {
  CounterTabServices services;
  services.facade = std::move(facade);
  // The namespace is spelled out because inside this struct the plain name finds the member of the
  // same name and not the free function.
  services.service_status = [](double timeout) { return quorvan::service_status(timeout); };
  services.list_printers = [] { return list_installed_printers(true); };
  services.printer_address = [](const InstalledPrinter& printer) { return quorvan::printer_address(printer); };
  services.start_service = [](double timeout) { return request_elevated_service_start(timeout); };
  services.now = [] { return std::chrono::system_clock::now(); };
  services.zone = system_time_zone();
  return services;
}

// Smooths over a cached answer that holds less than the previous one. The old status is returned
// whole if it has counters for the selected printer, the service is running and the fresh status
// names another printer or none. Otherwise the fresh status wins, and only toner and fault values
// may be carried over.
Json counter_status_continuity(const Json& fresh, const Json& last, const std::string& selected_address) {
  if (!fresh.is_object() || !last.is_object()) return fresh;
  std::string fresh_ip = text_member(fresh, "printer_ip");
  std::string last_ip = text_member(last, "printer_ip");
  if (!last_ip.empty() && !selected_address.empty() && same_address(last_ip, selected_address) &&
      has_counters(last) && !same_address(fresh_ip, last_ip) && counter_service_state(fresh) == "running")
    return last;
  Json out = fresh;
  if (fresh_ip == last_ip) {
    // Carried over only when the key is absent from the fresh status. A key that is present, even
    // with a null value, replaces the old reading.
    for (const char* key : {"toner_percent", "device_faults"})
      if (!out.contains(key) && last.contains(key)) out[key] = last[key];
  }
  return out;
}

// The status may concern a printer that is not among the installed ones. It is then appended as an
// extra choice, so its readings can still be selected; an address already in the list adds
// nothing.
std::vector<CounterPrinterChoice> counter_printer_choices(const std::vector<CounterPrinterChoice>& installed,
                                                          const Json& status) {
  std::vector<CounterPrinterChoice> choices = installed;
  std::string address = text_member(status, "printer_ip");
  if (address.empty()) return choices;
  for (const auto& choice : installed)
    if (same_address(choice.address, address)) return choices;
  choices.push_back({"Configured printer (" + address + ")", address, text_member(status, "model"), ""});
  return choices;
}

std::shared_ptr<CounterStatusController> CounterStatusController::create(CounterTabServices services,
                                                                         std::shared_ptr<UiThread> ui,
                                                                         std::shared_ptr<WorkerLauncher> workers,
                                                                         std::function<void()> changed) {
  // The first refresh is started here and not in the constructor, because weak_from_this() yields
  // a usable pointer only once a shared_ptr owns the object.
  auto controller = std::make_shared<CounterStatusController>(std::move(services), std::move(ui), std::move(workers),
                                                              std::move(changed));
  controller->refresh(false);
  return controller;
}

CounterStatusController::CounterStatusController(CounterTabServices services, std::shared_ptr<UiThread> ui,
                                                 std::shared_ptr<WorkerLauncher> workers,
                                                 std::function<void()> changed)
    : services_(std::move(services)), ui_(std::move(ui)), workers_(std::move(workers)), changed_(std::move(changed)) {
  // The clock and the time zone may be left empty by the caller; apply_status() uses both without
  // checking, so they are filled in here.
  if (!services_.now) services_.now = [] { return std::chrono::system_clock::now(); };
  if (!services_.zone) services_.zone = system_time_zone();
}

void CounterStatusController::notify() {
  if (changed_) changed_();
}

// The selection is stored by name and looked up on each call, so it survives a rebuilt list. The
// returned pointer refers into choices_ and must not be kept across update_choices().
const CounterPrinterChoice* CounterStatusController::selected_choice() const {
  for (const auto& choice : choices_)
    if (choice.name == selected_) return &choice;
  return nullptr;
}

// `failed` runs on the calling thread before this method returns, so callers may capture locals by
// reference in it. `work` may run later and must own what it uses. Without the `failed` call, a
// worker that could not start would leave its in-flight flag set and block later requests.
void CounterStatusController::launch(const char* name, std::function<void()> work,
                                     const std::function<void()>& failed) {
  try {
    workers_->start(name, std::move(work));
  } catch (const std::exception&) {
    failed();
  }
}

// Runs on a worker thread and uses only its arguments, never the controller's members, which
// belong to the UI thread.
CounterStatusController::LoadResult CounterStatusController::load(const CounterTabServices& services, bool live,
                                                                  const std::string& printer_name) {
  LoadResult result;
  result.live = live;
  try {
    Json status;
    try {
      status = services.facade->get_counter_status(live, printer_name,
                                                   live ? COUNTER_LIVE_LOAD_SECONDS : COUNTER_CACHED_LOAD_SECONDS);
      status = status.is_object() ? public_counter_status(status) : Json{{"service_state", "unavailable"}};
    } catch (const ServiceIpcError&) {
      // A live failure leaves at once without clearing `failed`, so finish_poll() can keep the
      // previous readings. A cached failure goes on to ask for the service state, so a stopped
      // service can be told from an unreachable one.
      if (live) return result;
      ServiceState state = ServiceState::unavailable;
      try {
        state = services.service_status(COUNTER_SERVICE_STATE_SECONDS);
      } catch (const std::exception&) {
      }
      status = Json{{"service_state", state == ServiceState::stopped ? "stopped" : "unavailable"}};
    }
    result.status = std::move(status);
    // A failure here does not spoil the status already loaded. The list is built in a local vector
    // and handed over only when complete, so an error halfway leaves `printers` unset and the
    // controller keeps its earlier list.
    try {
      std::vector<CounterPrinterChoice> printers;
      for (const auto& printer : services.list_printers())
        printers.push_back(
            {printer.name, services.printer_address(printer), printer.driver, printer.port, printer.display_name});
      result.printers = std::move(printers);
    } catch (const std::exception&) {
    }
    result.failed = false;
  } catch (const std::exception&) {
    result.failed = true;
  }
  return result;
}

void CounterStatusController::refresh(bool live) {
  if (closed_ || poll_in_flight_) return;
  // A live poll requested during a report is reduced to a cached one instead of being refused.
  if (report_in_flight_) live = false;
  // Set before notify(), so a listener that calls refresh() again is turned away.
  poll_in_flight_ = true;
  display_.refresh_text = "Refreshing...";
  display_.refresh_enabled = false;
  notify();
  std::string name = selected_choice() ? selected_ : "";
  // The worker gets a weak reference to the controller but a strong one to the UI thread object,
  // which it still needs for posting after the controller is gone.
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanCounterPoll",
      [services = services_, live, name, weak, ui] {
        LoadResult result = load(services, live, name);
        ui->post([weak, result = std::move(result)]() mutable {
          if (auto self = weak.lock()) self->finish_poll(std::move(result));
        });
      },
      [&] {
        LoadResult failed;
        failed.live = live;
        finish_poll(std::move(failed));
      });
}

void CounterStatusController::finish_poll(LoadResult result) {
  // Cleared before the closed check and on every outcome, since refresh() refuses to start while
  // it is set.
  poll_in_flight_ = false;
  if (closed_) return;
  if (result.failed && result.live) {
    // The old readings stay on screen. The failure message must be set after this call, because
    // apply_status() writes the message fields too.
    apply_status(last_status_);
    display_.message_text = COUNTER_REFRESH_FAILED_MESSAGE;
    display_.message_visible = true;
  } else if (result.failed || !result.status.is_object()) {
    // last_status_ is left untouched, so the next successful cached poll can still use it for
    // continuity.
    apply_status(Json{{"service_state", "unavailable"}});
  } else {
    Json status = std::move(result.status);
    // A live answer is taken as it is; only cached ones are merged with the previous status.
    if (!result.live) {
      const CounterPrinterChoice* choice = selected_choice();
      status = counter_status_continuity(status, last_status_, choice ? choice->address : "");
    }
    // The merged status is stored, not the raw one, so carried-over toner and fault values last
    // through several sparse polls in a row.
    last_status_ = status;
    if (result.printers) installed_ = std::move(*result.printers);
    // Must come before apply_status(), which compares the status with the printer selected here.
    update_choices(status);
    apply_status(status);
  }
  last_live_ = result.live;
  display_.refresh_text = "Refresh";
  display_.refresh_enabled = true;
  // The next poll is armed when one ends, whatever its outcome, so a slow service does not pile up
  // requests.
  schedule_poll();
  notify();
}

void CounterStatusController::update_choices(const Json& status) {
  choices_ = counter_printer_choices(installed_, status);
  // A selection that is still listed is left alone. Otherwise the printer named by the status is
  // taken, then the first in the list. With choices A and B, a vanished selection and a status for
  // B, B becomes selected.
  if (!selected_choice()) {
    selected_.clear();
    std::string address = text_member(status, "printer_ip");
    for (const auto& choice : choices_)
      if (!address.empty() && same_address(choice.address, address)) {
        selected_ = choice.name;
        break;
      }
    if (selected_.empty() && !choices_.empty()) selected_ = choices_.front().name;
  }
  display_.printer_captions.clear();
  for (const auto& choice : choices_) display_.printer_captions.push_back(choice.caption());
  // The caption list keeps one placeholder entry, so it is not empty even without printers.
  if (display_.printer_captions.empty()) display_.printer_captions.push_back("No printers");
  const CounterPrinterChoice* selected = selected_choice();
  display_.selected_caption = selected ? selected->caption() : "";
  display_.show_dropdown = choices_.size() > 1;
  display_.single_caption = choices_.empty() ? "No printers installed" : choices_.front().caption();
}

void CounterStatusController::apply_status(const Json& status) {
  Json shown = status.is_object() ? status : Json::object();
  if (const CounterPrinterChoice* choice = selected_choice()) {
    std::string address = text_member(shown, "printer_ip");
    // The status describes another printer or none, so its counters must not appear under the
    // selected one. It is replaced by a "not_configured" status built from the choice, using the
    // port where no address is known. The service state is kept because it applies to the service
    // and not to one printer.
    if (address.empty() || !same_address(address, choice->address)) {
      Json substitute = Json::object();
      if (shown.contains("service_state")) substitute["service_state"] = shown["service_state"];
      substitute["configured"] = false;
      substitute["printer_ip"] = choice->address.empty() ? choice->port : choice->address;
      substitute["model"] = choice->driver;
      substitute["result_code"] = "not_configured";
      shown = std::move(substitute);
    }
  }
  CounterStatusView view = status_view_model(shown);
  const Json counters = shown.contains("latest_counters") ? shown["latest_counters"] : Json();
  display_.metrics = {metric_text(counter_metric(counters, CounterMetric::total)),
                      metric_text(counter_metric(counters, CounterMetric::black_and_white)),
                      metric_text(counter_metric(counters, CounterMetric::color))};
  // Both permissions are kept apart from the display, so the finish methods can restore the
  // buttons after an operation without working out the view again.
  report_allowed_ = view.report_enabled;
  start_allowed_ = view.start_visible;

  auto configured = shown.find("configured");
  bool configured_running = configured != shown.end() && configured->is_boolean() && configured->get<bool>() &&
                            counter_service_state(shown) == "running";
  if (configured_running) {
    display_.state_caption = "Counter reporting configured";
    display_.dot_colour = COUNTER_OK_COLOUR;
  } else {
    display_.state_caption = view.start_visible ? "Counter service " + to_lower(view.service_text)
                                                : "Counter reporting needs a setup code";
    display_.dot_colour = COUNTER_ATTENTION_COLOUR;
  }
  SystemTime now = services_.now();
  display_.last_reading = status_time_text(view.reading_text, now, *services_.zone);
  display_.next_report = status_time_text(view.next_text, now, *services_.zone);
  if (view.result_text == "Success") {
    display_.last_report = "Successful";
    display_.last_report_colour = COUNTER_OK_COLOUR;
  } else {
    display_.last_report = view.result_text;
    display_.last_report_colour = COUNTER_TEXT_COLOUR;
  }
  std::string code = text_member(shown, "result_code");
  display_.message_text = view.message_text;
  // The message is hidden only when the printer is configured, the service is running and the last
  // result is "never" or "success".
  display_.message_visible = !(configured_running && (code == "never" || code == "success"));
  display_.model_text = view.model_text;
  display_.serial_caption = "Serial: " + view.serial_text;
  display_.toner_text = view.toner_text;
  display_.faults_text = view.faults_text;
  display_.health_visible = view.toner_text != NO_VALUE_TEXT || view.faults_text != NO_VALUE_TEXT;
  // A poll may finish while a report is still running, and without the second condition it would
  // enable the button again too early.
  display_.report_enabled = report_allowed_ && !report_in_flight_;
  display_.start_visible = view.start_visible;
  display_.start_enabled = !start_in_flight_;
}

void CounterStatusController::select_caption(const std::string& caption) {
  const CounterPrinterChoice* picked = nullptr;
  for (const auto& choice : choices_)
    if (choice.caption() == caption) picked = &choice;
  // Refused while a poll or report runs, because the result on its way was requested for the
  // current selection.
  if (closed_ || report_in_flight_ || poll_in_flight_ || !picked) {
    notify();  // the widget restores the selected caption
    return;
  }
  selected_ = picked->name;
  display_.selected_caption = picked->caption();
  // Gives the new printer an immediate display from the last status, usually the substitute for an
  // unconfigured printer, until the live poll below answers.
  apply_status(last_status_);
  notify();
  refresh(true);
}

void CounterStatusController::report_now() {
  if (closed_ || !report_allowed_ || report_in_flight_) return;
  report_in_flight_ = true;
  // Remembers which printer the report is for. The dropdown is locked meanwhile, but a poll
  // already running can still change the selection if the printer disappears from the list.
  report_printer_ = selected_;
  display_.dropdown_enabled = false;
  display_.report_enabled = false;
  display_.report_text = "Reporting...";
  notify();
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanCounterReport",
      [facade = services_.facade, name = report_printer_, weak, ui] {
        bool failed = false;
        Json result;
        try {
          result = facade->report_counters_now(name);
        } catch (const std::exception&) {
          failed = true;
        }
        ui->post([weak, failed, result = std::move(result)] {
          if (auto self = weak.lock()) self->finish_report(failed, result);
        });
      },
      [&] { finish_report(true, Json()); });
}

void CounterStatusController::finish_report(bool failed, const Json& result) {
  // Cleared first, because the apply_status() and refresh() calls below both read it.
  report_in_flight_ = false;
  if (closed_) return;
  display_.dropdown_enabled = true;
  // The result belongs to a printer that is no longer selected, so it is dropped and the display
  // is rebuilt from the last status.
  if (selected_ != report_printer_) {
    display_.report_text = "Report Now";
    apply_status(last_status_);
    notify();
    return;
  }
  std::string code = failed ? "" : text_member(result, "result_code");
  if (!is_counter_result_code(code)) code = "unavailable";
  std::string message = failed ? "" : strip_unicode_space(text_member(result, "message"));
  if (message.empty()) message = COUNTER_REPORT_FAILED_MESSAGE;
  // Called before the report's texts are written. If the worker cannot start, finish_poll() runs
  // inside this call and overwrites the result and message fields, which the lines below then set
  // again. In the normal case the poll's answer replaces them later.
  if (code == "success") refresh(false);
  std::string label = counter_result_label(Json(code));
  display_.last_report = label == "Success" ? "Successful" : label;
  display_.last_report_colour = label == "Success" ? COUNTER_OK_COLOUR : COUNTER_TEXT_COLOUR;
  display_.message_text = message;
  display_.message_visible = true;
  display_.report_enabled = report_allowed_;
  display_.report_text = "Report Now";
  notify();
}

void CounterStatusController::start_service() {
  if (closed_ || !start_allowed_ || start_in_flight_) return;
  start_in_flight_ = true;
  display_.start_enabled = false;
  display_.start_text = "Starting...";
  notify();
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanServiceStart",
      [start = services_.start_service, weak, ui] {
        bool failed = false;
        ActionResult result;
        try {
          result = start(SERVICE_ACTION_TIMEOUT_SECONDS);
        } catch (const std::exception&) {
          failed = true;
        }
        ui->post([weak, failed, result] {
          if (auto self = weak.lock()) self->finish_start(failed, result);
        });
      },
      [&] { finish_start(true, ActionResult{}); });
}

void CounterStatusController::finish_start(bool failed, const ActionResult& result) {
  start_in_flight_ = false;
  if (closed_) return;
  display_.message_text = failed || result.message.empty() ? ADMINISTRATOR_REQUEST_FAILED_MESSAGE : result.message;
  display_.message_visible = true;
  // Uses the current permission and not simply true, since a poll finishing in the meantime may
  // have found the service running and withdrawn it.
  display_.start_enabled = start_allowed_;
  display_.start_text = "Start Service";
  notify();
}

void CounterStatusController::schedule_poll() {
  // Allows one pending timer per generation. After a poll arms a timer for generation 1, a manual
  // refresh ending in the same generation finds 1 already armed and adds no second one.
  if (!visible_ || closed_ || armed_generation_ == generation_) return;
  int generation = generation_;
  armed_generation_ = generation;
  auto weak = weak_from_this();
  ui_->post_after(COUNTER_POLL_PERIOD, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    // Only the timer's own mark is removed. If the view was hidden and shown again, a newer
    // generation may be armed, and clearing that mark would allow a duplicate timer.
    if (self->armed_generation_ == generation) self->armed_generation_.reset();
    if (self->closed_ || generation != self->generation_) return;
    self->refresh(false);
  });
}

void CounterStatusController::set_visible(bool visible) {
  // Raised on hiding as well as on showing, so a timer from an earlier visible period ends without
  // polling. If a poll is still running when the view appears, the refresh is refused, but that
  // poll arms the new timer when it finishes.
  ++generation_;
  visible_ = visible;
  if (visible) refresh(false);
}

// Workers already running are not stopped. Their finish methods clear the in-flight flag and
// return at the closed_ check, leaving the display and the listener alone.
void CounterStatusController::close() {
  closed_ = true;
  visible_ = false;
  ++generation_;
}

}  // namespace quorvan
