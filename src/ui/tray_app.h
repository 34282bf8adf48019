#pragma once

// The tray mode: the notification-area icon with its menu over the tray runtime.

namespace quorvan {

// 0 after a normal exit or when another tray already runs; 1 when the tray could not start.
// Without a display the tray runs without an icon (offscreen), still holding its lock and
// answering its control port.
int run_tray();

}  // namespace quorvan
