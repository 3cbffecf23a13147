#pragma once
// The font families that a page's font stack can use on this machine, as
// the web engine finds them through fontconfig: a page that drops the
// others from its stack draws the same, without the engine looking each of
// them up again, and missing it, for every size and weight it draws.

#include <string>
#include <vector>

typedef struct _FcConfig FcConfig;

namespace corvane::shell {

// Every installed family (each of its names), and `system-ui` when the
// desktop font it stands for is installed; of `config`, else of the
// current configuration.
std::vector<std::string> installed_font_families(FcConfig* config = nullptr);

// The script that hands them to the page before its own scripts run.
std::string font_families_script(const std::vector<std::string>& families);

}  // namespace corvane::shell
