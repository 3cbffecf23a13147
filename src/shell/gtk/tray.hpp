#pragma once
// The tray item through libayatana-appindicator (a StatusNotifierItem with its
// menu on the session bus; an XEmbed icon where no tray host runs), with the
// entries "Open Corvane" and "Exit Corvane". A missing tray host never fails.

#include "base/result.hpp"

#include <functional>
#include <string_view>

namespace corvane::shell {

// Creates the item once; `on_item` gets "open" or "exit". Fails only when
// the item cannot be made at all.
Status setup_tray(std::function<void(std::string_view id)> on_item);

}  // namespace corvane::shell
