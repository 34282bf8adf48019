#pragma once

// The modal questions of the setup run, asked on the UI thread. The window shows real dialogs;
// tests answer them.

#include <functional>
#include <string>
#include <vector>

namespace quorvan {

enum class DuplicateChoice { cancel, add_anyway, replace };

class SetupRunDialogs {
 public:
  virtual ~SetupRunDialogs() = default;
  // "Duplicate Name Detected" for the scan destination `name`; closing it is cancel.
  virtual DuplicateChoice ask_duplicate(const std::string& name) = 0;
  // "Legacy State Review Required" with one line per issue. "Save review confirmation" calls
  // `save`, which answers whether the confirmation was saved; the dialog closes on success and
  // stays open otherwise. Returns when the dialog is closed.
  virtual void show_migration_review(const std::vector<std::string>& lines, std::function<bool()> save) = 0;
};

}  // namespace quorvan
