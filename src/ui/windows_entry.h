#pragma once

// The entry points of the windows library (libquorvan-windows.so), resolved by name with dlsym
// by the window modes of the executable. Each returns the mode's exit code; a failure that
// escapes is the caller's to report.

extern "C" {

// The setup window: focuses a running one or becomes the instance owner and runs the window.
int quorvan_run_setup_window();
// The support tools window opened on `tab` ("fix-scan", "fix-print", "scan", "print", "counter").
int quorvan_run_support_tools(const char* tab);
// The tray application.
int quorvan_run_tray();
}
