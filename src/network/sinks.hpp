#pragma once
// Where received input and clipboard content go. They are their own library
// (a link-time seam): this build links network_sinks, which records each
// hand-off on the shell's record for lack of an injection thread and a
// pasteboard; input sharing and clipboard sharing take their place.

#include "base/result.hpp"
#include "protocol/wire/clipboard.hpp"
#include "protocol/wire/remote_input.hpp"

namespace corvane::core {
class AppCore;
}

namespace corvane::network {

// Writes a received bundle to the local clipboard.
Status apply_remote_clipboard(core::AppCore& core, const protocol::ClipboardBundle& bundle);

}  // namespace corvane::network
