#pragma once
// The tables that config_embed writes when the program is built; read them
// through config/assets.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::config {

// One file of the front-end's build output, Brotli-compressed; `path` is
// rooted ("/index.html", "/assets/...").
struct Asset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
};

// A script the shell injects into its pages, with the content-security
// source of its SHA-256 digest ("'sha256-...'").
struct InjectedScript {
    std::string_view name;
    std::string_view source;
    std::string_view digest;
};

// A file kept as it is, by its name.
struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

namespace generated {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
extern const InjectedScript kScripts[];
extern const std::size_t kScriptCount;
// 32 x 32 RGBA pixels, rows top to bottom; empty when the build had no icon.
extern const std::span<const std::uint8_t> kWindowIcon;
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace generated

}  // namespace corvane::config
