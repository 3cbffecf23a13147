// The program's pointer moves, paced (shell/motion_pacing.hpp) before the
// toolkit sees them: a move that is held is a copy of its event, handed on
// when due or right before the next other event, so that the web views, their
// gestures and the toolkit itself handle ten moves a second however fast the
// pointer reports.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/motion_pacing.hpp"

#include <algorithm>
#include <utility>

namespace corvane::shell {

namespace {

constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

struct PacedMoves {
    MotionPacing pacing;
    GdkEvent* held = nullptr;
    bool timer = false;

    void hand_on_held() {
        GdkEvent* move = std::exchange(held, nullptr);
        if (!move) return;
        pacing.sent_held(Clock{}.mono());
        gtk_main_do_event(move);
        gdk_event_free(move);
    }
    void hold(GdkEvent* move) {
        if (held) gdk_event_free(held);
        held = gdk_event_copy(move);
        const auto due = pacing.due();
        if (timer || !due) return;
        timer = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock{}.mono());
        after(std::max(wait, std::chrono::milliseconds(0)), [this] {
            timer = false;
            hand_on_held();
        });
    }
};

void handle(GdkEvent* event, gpointer data) {
    auto& moves = *static_cast<PacedMoves*>(data);

    if (event->type == GDK_MOTION_NOTIFY) {
        if (!moves.pacing.pass(Clock{}.mono(), (event->motion.state & kButtons) != 0)) return moves.hold(event);
        if (moves.held) gdk_event_free(std::exchange(moves.held, nullptr));  // this newer move goes instead
    } else {
        moves.hand_on_held();
    }
    gtk_main_do_event(event);
}

}  // namespace

void pace_pointer_moves() {
    // For the life of the process, as the toolkit's own handler is.
    static PacedMoves moves;
    gdk_event_handler_set(handle, &moves, nullptr);
}

}  // namespace corvane::shell
