#include "discovery/discovery.hpp"

#include "core/app_core.hpp"

namespace corvane::discovery {

Status start(const std::shared_ptr<core::AppCore>& core) {
    core->app.record->add_call("discovery::start");
    core->discovery_handle.with([](auto& handle) { handle = DiscoveryHandle{}; });
    refresh(core);
    core->discovery_active.store(true, std::memory_order_release);
    return {};
}

void refresh(const std::shared_ptr<core::AppCore>& core) { core->app.record->add_call("discovery::refresh"); }

}  // namespace corvane::discovery
