#include "input/tests/fake_host.hpp"

namespace corvane::input::testing {

FakeHost::FakeHost() : me{"self", "This computer", Platform::Linux, "key"}, time(std::make_shared<ManualTime>()) {}

DeviceIdentity FakeHost::identity() const {
    std::lock_guard lock(mutex);
    return me;
}
AppSettings FakeHost::settings() const {
    std::lock_guard lock(mutex);
    AppSettings s = app_settings;
    if (!is_ready) s.sharing_paused = true;
    return s;
}
bool FakeHost::in_group() const {
    std::lock_guard lock(mutex);
    return grouped;
}
std::vector<LayoutNode> FakeHost::layout() const {
    std::lock_guard lock(mutex);
    return grouped ? group_layout : std::vector<LayoutNode>{};
}
std::optional<Platform> FakeHost::member_platform(std::string_view id) const {
    std::lock_guard lock(mutex);
    if (auto it = members.find(id); it != members.end()) return it->second.first;
    return std::nullopt;
}
std::optional<std::string> FakeHost::member_name(std::string_view id) const {
    std::lock_guard lock(mutex);
    if (auto it = members.find(id); it != members.end()) return it->second.second;
    return std::nullopt;
}
bool FakeHost::is_sharing_paused(std::string_view id) const {
    std::lock_guard lock(mutex);
    if (id == me.id) return app_settings.sharing_paused || !is_ready;
    return paused.contains(id);
}
bool FakeHost::reachable(std::string_view id) const {
    std::lock_guard lock(mutex);
    return members.contains(id) && !unreachable.contains(id);
}
bool FakeHost::reached_over_relay(std::string_view id) const {
    std::lock_guard lock(mutex);
    return over_relay.contains(id);
}
bool FakeHost::internet_video() const {
    std::lock_guard lock(mutex);
    return video_over_internet;
}
std::optional<protocol::VideoLease> FakeHost::video_lease() const {
    std::lock_guard lock(mutex);
    return lease;
}
bool FakeHost::ready() const {
    std::lock_guard lock(mutex);
    return is_ready;
}
bool FakeHost::quitting() const {
    std::lock_guard lock(mutex);
    return is_quitting;
}
void FakeHost::set_error(std::string message) {
    std::lock_guard lock(mutex);
    errors_set.push_back(message);
    error = std::move(message);
}
void FakeHost::clear_error_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex);
    if (error && error->starts_with(prefix)) error.reset();
}
void FakeHost::set_route(const std::string& target) {
    std::lock_guard lock(mutex);
    routes.push_back(target);
}
Status FakeHost::send_realtime(std::string_view member, const protocol::DatagramEvent& event) {
    std::lock_guard lock(mutex);
    if (failing.contains(member)) return fail("could not connect");
    sent.push_back({std::string(member), event});
    return {};
}
std::optional<Status> FakeHost::send_realtime_now(std::string_view member, const protocol::DatagramEvent& event) {
    {
        std::lock_guard lock(mutex);
        ++now_attempts;
        if (refuse_now_every > 0 && now_attempts % refuse_now_every == 0) return std::nullopt;
        if (refuse_now_key && std::holds_alternative<protocol::InputEvent>(event)) {
            const auto* k = std::get_if<protocol::KeyInput>(&std::get<protocol::InputEvent>(event).value);
            if (k && k->down && k->key == *refuse_now_key) return std::nullopt;
        }
        ++taken_now;
    }
    return send_realtime(member, event);
}
Status FakeHost::keep_alive(std::string_view member) {
    std::lock_guard lock(mutex);
    kept_alive.emplace_back(member);
    if (silent.contains(member)) return fail("no answer for 800 ms");
    return {};
}
void FakeHost::emit_cursor(const protocol::CursorEvent& cursor) {
    std::lock_guard lock(mutex);
    cursors.push_back(cursor);
}
void FakeHost::propose_video(std::string target) {
    std::lock_guard lock(mutex);
    proposals.push_back(std::move(target));
}
void FakeHost::revoke_video(std::string reason) {
    std::lock_guard lock(mutex);
    revocations.push_back(std::move(reason));
}

}  // namespace corvane::input::testing
