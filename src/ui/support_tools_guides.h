/*
 * Holds constant tables of help texts and repair cards, plus a lookup from a repair action to its
 * card. The action word ties the tables to the controller: it keys the card states, finds the card
 * again when a repair ends and is passed on as the repair request. The texts are views of string
 * literals, so they stay valid for the whole run and can be copied freely.
 */
#pragma once

// The fixed content of the support tools' print and scan tabs: manual checklists and the
// one-click repair cards.

#include <array>
#include <string_view>

namespace quorvan {

struct GuideEntry {
  std::string_view heading;  // an icon, a blank and a title
  std::string_view text;
};

// The size is part of the type: an entry too many does not compile, while one too few leaves an
// empty entry at the end. Some texts send the reader to a repair card by name, so keep them in
// step with ACTION_CARDS.
inline constexpr std::array<GuideEntry, 6> PRINT_GUIDE = {{
    {"🔌 Check Connections",
     "Ensure cables are secure or Wi-Fi is connected to the same network. Power cycle the printer and computer."},
    {"🖨️ Printer Offline",
     "Go to Windows 'Printers & scanners', uncheck 'Use Printer Offline', and set printer as default."},
    {"📁 Clear Queue", "If documents are stuck, use the 'Clear Print Queue' button below, then try printing again."},
    {"💾 Update Drivers",
     "Outdated or corrupted drivers can block printing. Reinstall the latest driver from the manufacturer."},
    {"📄 Paper/Ink Issues", "Check for paper jams, empty trays, and low ink/toner. Ensure your paper fits correctly."},
    {"⚙️ Services",
     "If nothing works, the 'Print Spooler' service may be frozen. Use the 'Restart Spooler' tool below."},
}};

inline constexpr std::array<GuideEntry, 5> SCAN_GUIDE = {{
    {"🔌 Check Connections",
     "Ensure USB is securely plugged in or the scanner and PC are on the same Wi-Fi. Restart both."},
    {"💾 Update Scan Drivers",
     "Scanner drivers (TWAIN/WIA) are often separate from print drivers. Reinstall scanner software."},
    {"🔥 Firewall/Antivirus",
     "Third-party antivirus/firewalls can block network scanning. Temporarily disable them to test."},
    {"📸 Scan Quality", "If scans are blurry, clean the scanner glass. Change DPI settings if scans are too slow."},
    {"⚙️ WIA Service",
     "The Windows Image Acquisition (WIA) service may freeze. Use the 'Restart WIA Service' tool below."},
}};

// button is also the text the controller puts back on the card after a failed repair or a tab
// change.
struct ActionCardSpec {
  std::string_view tab;  // "print" or "scan"
  std::string_view title;
  std::string_view description;
  std::string_view button;
  std::string_view action;    // the elevated repair action
  std::string_view log_line;  // logged before the request
};

// Each action must appear only once, across both tabs: the controller's card map has one entry per
// action, and the lookup below stops at the first match.
inline constexpr std::array<ActionCardSpec, 5> ACTION_CARDS = {{
    {"print", "Restart Print Spooler",
     "Fixes stuck print jobs and printers showing as 'Offline' by restarting the spooler service.",
     "Restart Service", "restart-spooler", "Restarting Print Spooler service..."},
    {"print", "Clear Print Queue", "Forcibly deletes all pending jobs stuck in the Windows print queue.",
     "Clear Queue", "clear-print-queue", "Stopping Print Spooler and clearing queue..."},
    {"scan", "Restart WIA Service",
     "Windows Image Acquisition (WIA) handles scanning. Restarting it fixes communication errors with the scanner.",
     "Restart Scanners", "restart-wia", "Restarting WIA Scanner service..."},
    {"scan", "Fix Network Profile",
     "Public networks block local devices. This forces your current Wi-Fi/Ethernet profile to 'Private'.",
     "Set to Private", "repair-network-profile", "Checking network profile..."},
    {"scan", "Fix Firewall Rules",
     "Enables necessary 'File and Printer Sharing' rules in Windows Firewall so scans aren't blocked.",
     "Enable Rules", "repair-firewall", "Updating firewall rules for file/printer sharing..."},
}};

// The card of a repair action, or nullptr.
inline const ActionCardSpec* find_action_card(std::string_view action) {
  // The match is exact. "restart-wia" gives the third card; an unknown word gives nullptr, on
  // which run_repair does nothing. The pointer refers into the constant table, so it never
  // dangles.
  for (const auto& card : ACTION_CARDS)
    if (card.action == action) return &card;
  return nullptr;
}

}  // namespace quorvan
