#pragma once
// The tray item through libayatana-appindicator (a StatusNotifierItem with its
// menu on the session bus; an XEmbed icon only where there is no session bus),
// with the entries "Open Corvane" and "Exit Corvane", and whether a tray host
// is there to show it. A missing tray host never fails.

#include "base/result.hpp"

#include <functional>
#include <string_view>

namespace corvane::shell {

// Creates the item once; `on_item` gets "open" or "exit", `on_host_change`
// whether a tray host is there now that it came or went (both on the main
// thread). Fails only when the item cannot be made at all.
Status setup_tray(std::function<void(std::string_view id)> on_item, std::function<void(bool present)> on_host_change);

// Whether a tray host can show the item: a StatusNotifierWatcher on the
// session bus (GNOME's own session has none). Main thread.
bool tray_host_present();

inline constexpr std::string_view kNoTrayHost = "no tray host: closing the main window minimizes it";
inline constexpr std::string_view kTrayHostCame = "a tray host shows the tray item";

}  // namespace corvane::shell
