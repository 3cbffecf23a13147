// The program's start-up (logging, the built-in context, the single-instance
// guard, the setup steps) and its exit paths.

#include "base/log.hpp"
#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"
#include "shell/command_line.hpp"
#include "shell/gtk/display_lost.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/logging.hpp"
#include "shell/login_item.hpp"

#include <EGL/egl.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvane::shell {

namespace {

struct ContextResult {
    std::optional<config::Context> context;
    std::string failure;
};

void* build_context_thread(void* data) {
    pthread_setname_np(pthread_self(), "corvane-context");
    auto* out = static_cast<ContextResult*>(data);
    auto built = config::build_context();
    if (built) out->context = std::move(*built);
    else out->failure = built.error().full();
    return nullptr;
}

// The built-in context, made on a thread of its own with an 8 MiB stack.
Result<config::Context> build_context_on_thread() {
    ContextResult result;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_thread, &result);
    pthread_attr_destroy(&attributes);
    if (error) return failf("could not create the context thread: {}", std::strerror(error));
    pthread_join(thread, nullptr);
    if (!result.context) {
        std::fprintf(stderr, "the generated context panicked during its creation: %s\n", result.failure.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*result.context);
}

int fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    return 101;
}

// A set-up that failed says why in full, once: the file and the system's
// reason lie deep in the chain, under the message a person reads first. On
// a display it says so in a dialog as well, and the launch ends when the
// dialog is dismissed or the display goes.
int setup_failed(const Error& error) {
    const auto message = fmt::format("Failed to setup app: error encountered during setup hook: {:#}", error);
    fatal(message);
    on_display_lost(nullptr, 101);
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                            "%s could not start", std::string(config::kProductName).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", fmt::format("{:#}", error).c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(config::kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return 101;
}

AppHost* EXIT_HOST = nullptr;

// When the X server goes away (the session ends) the loop cannot go on: end
// as a final exit would, without the display.
void final_exit_without_display() {
    if (!EXIT_HOST) return;
    EXIT_HOST->set_quitting();
    EXIT_HOST->release_all_injected();
    EXIT_HOST->shutdown_discovery();
}

bool QUIT_ASKED = false;

// Ends the main loop, or, asked before it runs (a set-up step that waits),
// ends the program as soon as the set-up is done: a dialog that waits
// meanwhile is closed, or the set-up would wait for it.
void end_soon() {
    QUIT_ASKED = true;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_window_close(GTK_WINDOW(w->data));
    g_list_free(windows);
    if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean on_signal(gpointer) {
    end_soon();
    return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGINT and the end of the session end the program as the tray's
// exit does, and never leave input held: watched from the start, so that
// one that comes while the program starts is not its death.
std::vector<guint> watch_signals() {
    std::vector<guint> watches;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) watches.push_back(g_unix_signal_add(signal, on_signal, nullptr));
    return watches;
}

// The signals' own ends again, as for a launch that ends in a dialog.
void unwatch_signals(const std::vector<guint>& watches) {
    for (guint watch : watches) g_source_remove(watch);
}

// The EGL vendors' directory while this process's EGL looks for its
// drivers, once for the process's life: with none found, this process never
// loads a GL driver (Mesa's software one maps libLLVM, 43 MB), and WebKit
// paints the pages in their web processes, as it does anyway without
// compositing. The web processes start later, with the environment as it
// was, and open the driver themselves while they live.
constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kNoEglVendors = "/nonexistent/corvane-egl-vendors";

void keep_gl_drivers_out() {
    const char* before = g_getenv(kEglVendors);
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    g_setenv(kEglVendors, kNoEglVendors, TRUE);
    // The client extensions make EGL read its vendors, here and only here.
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (kept) g_setenv(kEglVendors, kept->c_str(), TRUE);
    else g_unsetenv(kEglVendors);
}

// The toolkit on the display, with the default window icon.
bool open_display(char** argv, const config::Context& context) {
    notify_init(std::string(config::kProductName).c_str());
    int gtk_argc = 1;
    char** gtk_argv = argv;
    // Input sharing goes through X11: in a Wayland session the toolkit
    // works through XWayland too, as the input and capture do, whatever
    // backend the session asks of GTK programs (GDK_BACKEND would otherwise
    // override the program's own choice).
    g_setenv("GDK_BACKEND", "x11", TRUE);
    gdk_set_allowed_backends("x11");
    // Nothing of the program draws with GL: without this the toolkit opens
    // the GL driver as it opens the display (Mesa's software one maps
    // libLLVM, 43 MB), and the web processes would paint through it.
    g_setenv("GDK_GL", "disable", TRUE);
    keep_gl_drivers_out();
    // WebKit draws the toolkit's overlay scrollbars over a page's own (the
    // page styles a thin one), and while the pointer rests over a page that
    // scrolls, their hover animation repaints it some 70 times a second.
    g_setenv("GTK_OVERLAY_SCROLLING", "0", TRUE);
    // WebKit's memory-pressure monitor wakes in this process every few
    // seconds for the program's whole life, windows closed or not, to read
    // /proc/meminfo and /proc/zoneinfo unbuffered (about 5 % of what the
    // program costs while it waits); on pressure it has the web processes
    // purge caches. Ours hold one small page and live only while a window
    // is shown. Off, the web and network processes keep no memory checks
    // of their own either.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", TRUE);
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) return false;
    pace_pointer_moves();
    judge_typed_keys();
    if (!context.window_icon.empty()) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    return true;
}

// The one window of the configuration, shown centred; a login item's launch
// leaves it to the permission monitor's first look.
void create_main_window(GtkShell& shell, const config::Context& context) {
    const auto& main = context.main_window;
    auto* window = shell.create_window({.label = std::string(main.label),
                                        .page = std::string(main.page),
                                        .title = std::string(main.title),
                                        .width = main.width,
                                        .height = main.height,
                                        .min_width = main.min_width,
                                        .min_height = main.min_height,
                                        .page_when_shown = shell.minimized()});
    gtk_window_set_position(GTK_WINDOW(window->window), GTK_WIN_POS_CENTER);
    // Before it is shown: a window manager may read the hint only when it
    // takes the window on.
    shell.make_main_not_maximizable();
    if (!shell.minimized()) gtk_widget_show(window->window);
}

// The tray's "Exit Corvane", and a later launch's "--quit": the loop ends,
// and the final exit does the rest.
void exit_program(AppHost& host) {
    host.set_quitting();
    host.shutdown_discovery();
    host.set_pointer_visible(true);
    end_soon();
}

Status setup_tray_of(GtkShell& shell, AppHost& host) {
    return setup_tray(
        [&shell, &host](std::string_view id) {
            if (id == "open") shell.show_main();
            else if (id == "exit") exit_program(host);
        },
        [&shell](bool present) { shell.tray_host_changed(present); });
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::ranges::find(arguments, flag) != arguments.end();
}

void request_input_permissions(GtkShell& shell, AppHost& host) {
    for (std::string_view id : {"inputCapture", "inputInjection"})
        if (auto requested = permissions::request(id); !requested)
            log::warn("permission request failed for {}: {}", id, requested.error().message());
    (void)shell.emit(std::string(core::kSnapshotEvent), host.snapshot_json());
}

// The setup step, once the main window exists: the core, the tray, the
// overlay, the core's start, then what the flags and settings ask.
Status setup(GtkShell& shell, AppHost& host, int argc, char** argv) {
    auto core = host.create(shell);
    if (!core) return unexpected(std::move(core).error());
    shell.dispatcher().register_core(*core);
    shell.make_main_not_maximizable();
    TRY_STATUS(setup_tray_of(shell, host));
    (void)shell.pulse_overlay_ready("clipboard pulse overlay is unavailable: ");
    TRY_STATUS(host.start());
    if (permissions::has_argument(argc, argv, kRequestInputPermissionsFlag)) request_input_permissions(shell, host);
    if (host.run_at_startup() && !std::getenv("CORVANE_DISABLE_AUTOSTART"))
        if (auto enabled = enable_login_item(); !enabled)
            log::warn("could not enable autostart: {}", enabled.error().message());
    // Only the login item's launch starts hidden: one from the application
    // menu shows its window, however soon every permission reads granted.
    if (permissions::READY.load(std::memory_order_acquire) && shell.minimized()) shell.hide_main();
    return {};
}

// The final exit: nothing injected for another computer stays held, the
// advertisement goes and the pointer is back.
void final_exit(AppHost& host, const RunOptions& options) {
    host.set_quitting();
    host.release_all_injected();
    host.shutdown_discovery();
    host.set_pointer_visible(true);
    if (options.on_final_exit) options.on_final_exit();
    std::fflush(stdout);
}

// "--quit" when no instance took it: none runs in this session, or none
// could be asked (no session bus, or the name is another user's).
// Whatever way run() leaves once the shell exists, the host forgets it
// first: its threads (the permission monitor, the core's) may still emit.
struct ShellDetach {
    AppHost& host;
    ~ShellDetach() { host.detach_shell(); }
};

int not_running(InstanceGuard::Role role) {
    const std::string product(config::kProductName);
    if (role == InstanceGuard::Role::Primary) {
        std::printf("%s is not running\n", product.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s could not ask a running instance to quit\n", product.c_str());
    return 1;
}

}  // namespace

Status GtkShell::set_login_item(bool enabled) { return enabled ? enable_login_item() : disable_login_item(); }

int run(int argc, char** argv, AppHost& host, const RunOptions& options) {
    switch (auto line = read_command_line(argc, argv); line.action) {
        case CommandLine::Action::Run: break;
        case CommandLine::Action::Help:
        case CommandLine::Action::Version: std::fputs(line.text.c_str(), stdout); return 0;
        case CommandLine::Action::Refuse: std::fputs(line.text.c_str(), stderr); return kUsageStatus;
    }
    // The main thread owns the main loop from the start to the process's end:
    // another thread's call for the main thread is then always queued, never
    // run on that thread (GTK's) before gtk_main runs or after it returns.
    g_main_context_acquire(nullptr);
    if (auto logging = setup_logging(); !logging) return fatal(logging.error().full());
    auto signals = watch_signals();

    auto context = build_context_on_thread();
    if (!context) return fatal(context.error().full());

    std::unique_ptr<GtkShell> shell;
    // A second launch ends here, before it makes a core or touches anything.
    auto guard = InstanceGuard::acquire(argc, argv, [&shell, &host](std::vector<std::string> arguments, std::string) {
        if (has(arguments, kQuitFlag)) exit_program(host);
        else if (shell) shell->show_main();
    });
    if (guard->role() == InstanceGuard::Role::Secondary) return 0;
    // Nothing runs that "--quit" could end: it starts nothing either.
    if (permissions::has_argument(argc, argv, kQuitFlag)) return not_running(guard->role());

    if (!open_display(argv, *context)) return fatal("error while building Corvane: cannot open the display");
    shell = std::make_unique<GtkShell>(host, *context, permissions::has_argument(argc, argv, kMinimizedFlag));
    const ShellDetach detach{host};
    create_main_window(*shell, *context);
    if (auto set_up = setup(*shell, host, argc, argv); !set_up) {
        unwatch_signals(signals);
        return setup_failed(set_up.error());
    }
    EXIT_HOST = &host;
    on_display_lost(final_exit_without_display);

    if (options.on_resident) options.on_resident(*shell);
    if (!QUIT_ASKED) gtk_main();
    final_exit(host, options);
    return 0;
}

}  // namespace corvane::shell
