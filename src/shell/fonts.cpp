#include "shell/fonts.hpp"

#include "model/codec/codec.hpp"

#include <fontconfig/fontconfig.h>

#include <strings.h>
#include <algorithm>
#include <memory>
#include <set>

namespace corvane::shell {

namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

std::vector<std::string> families_of(const FcPattern* p) {
    std::vector<std::string> names;
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &name) == FcResultMatch; ++i)
        names.emplace_back(reinterpret_cast<const char*>(name));
    return names;
}

// Whether a family name that is no font's (a generic one, an alias) stands
// for an installed font, by the engine's rule: the font fontconfig matches
// counts only when its family is one the name was configured to mean, up to
// the last one bound strongly; the weak ones after it are the defaults every
// name gets, and would make any name stand for the machine's sans-serif.
bool stands_for_installed(FcConfig* config, const char* family) {
    Pattern pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    std::vector<std::string> meant;
    std::size_t strong = 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        meant.emplace_back(value.type == FcTypeString ? reinterpret_cast<const char*>(value.u.s) : "");
        if (binding != FcValueBindingWeak) strong = meant.size();
    }
    meant.resize(strong);
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(config, pattern.get(), &result));
    if (!match) return false;
    const auto found = families_of(match.get());
    return std::ranges::any_of(meant, [&](const std::string& m) {
        return std::ranges::any_of(found, [&](const std::string& f) { return strcasecmp(m.c_str(), f.c_str()) == 0; });
    });
}

}  // namespace

std::vector<std::string> installed_font_families(FcConfig* config) {
    std::set<std::string> names;
    Pattern all(FcPatternCreate());
    FcObjectSet* only_family = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* fonts = FcFontList(config, all.get(), only_family)) {
        for (int i = 0; i < fonts->nfont; ++i)
            for (auto& name : families_of(fonts->fonts[i])) names.insert(std::move(name));
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(only_family);
    if (stands_for_installed(config, "system-ui")) names.insert("system-ui");
    return {names.begin(), names.end()};
}

std::string font_families_script(const std::vector<std::string>& families) {
    codec::JsonValue::Array names;
    for (const auto& family : families) names.emplace_back(family);
    return "window.__CORVANE_FONTS__=" + codec::write_json(codec::JsonValue(std::move(names))) + ";\n";
}

}  // namespace corvane::shell
