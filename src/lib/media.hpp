#pragma once
// Clipboard sharing and the screen view bound to the core: the core's
// Clipboard and Viewer over src/clipboard and src/video, their hosts
// answering from AppCore's public operations and the peer connections.
// Not here: the clipboard and capture code itself, nor when watching starts
// (the permission monitor calls core::Clipboard::start).

#include "lib/app.hpp"

#include <memory>

namespace corvane::clipboard {
class PasteboardSource;
}

namespace corvane::lib {

// Received bundles are written to `source` (off the Asio workers, in order),
// local changes of it are sent once start() has been called.
void use_shared_clipboard(Neighbours& neighbours, std::shared_ptr<clipboard::PasteboardSource> source);
// The X11 clipboard of DISPLAY.
void use_shared_clipboard(Neighbours& neighbours);

// The viewer of a granted lease and the frames of this computer's screen
// (the X11 screen of DISPLAY, opened at the first stream).
void use_screen_view(Neighbours& neighbours);

}  // namespace corvane::lib
