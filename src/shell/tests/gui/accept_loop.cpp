#include "shell/tests/gui/accept_loop.hpp"

#include <algorithm>
#include <utility>

namespace corvane::shell::testing {

namespace {

struct Acceptor {
    GSocketListener* listener;
    std::function<void(GSocketConnection*)> serve;
    std::chrono::milliseconds pause{0};  // none while accepts succeed
};

void accept_next(Acceptor* acceptor);

gboolean try_again(gpointer data) {
    accept_next(static_cast<Acceptor*>(data));
    return G_SOURCE_REMOVE;
}

void accepted(GObject* source, GAsyncResult* result, gpointer data) {
    auto* acceptor = static_cast<Acceptor*>(data);
    GError* failure = nullptr;
    GSocketConnection* connection =
        g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, &failure);
    if (!connection) {
        if (acceptor->pause.count() == 0)
            g_warning("control socket: %s; accepting again after a pause", failure->message);
        g_error_free(failure);
        acceptor->pause = std::clamp(acceptor->pause * 2, kFirstAcceptPause, kLongestAcceptPause);
        g_timeout_add(static_cast<guint>(acceptor->pause.count()), try_again, acceptor);
        return;
    }
    acceptor->pause = std::chrono::milliseconds(0);
    acceptor->serve(connection);
    accept_next(acceptor);
}

void accept_next(Acceptor* acceptor) {
    g_socket_listener_accept_async(acceptor->listener, nullptr, accepted, acceptor);
}

}  // namespace

void start_accepting(GSocketListener* listener, std::function<void(GSocketConnection*)> serve) {
    accept_next(new Acceptor{listener, std::move(serve)});
}

}  // namespace corvane::shell::testing
