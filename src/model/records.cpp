#include "model/records.hpp"

namespace corvane {

DisplayInfo default_display() { return DisplayInfo{"display-1", "Main display", 0, 0, 1920, 1080, true}; }

std::uint64_t raised_revision(std::uint64_t revision) {
    std::uint64_t next = revision == UINT64_MAX ? revision : revision + 1;
    return next < kMaxRevision ? next : kMaxRevision;
}

}  // namespace corvane
