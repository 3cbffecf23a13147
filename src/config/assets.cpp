#include "config/assets.hpp"

#include "config/config.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace corvane::config {

namespace {

constexpr std::string_view kPage = "/index.html";

// The plain size is not stored. A one-shot decode into room for a typical
// text ratio is several times faster than the streaming decoder; when the
// room does not suffice (or the bytes are damaged) the streaming decoder
// tells the two apart.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
    std::string out(std::max<std::size_t>(compressed.size() * 6, 4096), '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS) {
        out.resize(size);
        return out;
    }
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    out.clear();
    const std::uint8_t* next_in = compressed.data();
    std::size_t avail_in = compressed.size();
    BrotliDecoderResult result;
    do {
        std::size_t offset = out.size();
        out.resize(std::max<std::size_t>(offset * 2, 64 * 1024));
        std::size_t avail_out = out.size() - offset;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + offset);
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(out.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Input left over after the stream's end counts as damage too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%2D" becomes "-"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string rooted_key(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = percent_decode(path);
    if (decoded.empty() || decoded == "/") return std::string(kPage);
    if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
    return decoded;
}

}  // namespace

std::span<const Asset> assets() { return {generated::kAssets, generated::kAssetCount}; }

std::optional<std::string> lookup(std::string_view rooted_path) {
    for (const auto& asset : assets())
        if (asset.path == rooted_path) return decompress(asset.compressed);
    return std::nullopt;
}

std::span<const InjectedScript> injected_scripts() { return {generated::kScripts, generated::kScriptCount}; }

std::string_view injected_script(std::string_view name) {
    for (const auto& script : injected_scripts())
        if (script.name == name) return script.source;
    return {};
}

std::string_view embedded_file(std::string_view name) {
    for (std::size_t i = 0; i < generated::kFileCount; ++i)
        if (generated::kFiles[i].name == name) return generated::kFiles[i].bytes;
    return {};
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}

std::string_view content_type_of(std::string_view path) {
    auto dot = path.rfind('.');
    auto ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    struct Kind {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Kind kKinds[] = {
        {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},       {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},      {"wasm", "application/wasm"},
    };
    for (const auto& kind : kKinds)
        if (kind.ext == ext) return kind.type;
    return "application/octet-stream";
}

Response serve(std::string_view path, std::string_view origin) {
    auto key = rooted_key(path);
    auto body = lookup(key);
    if (!body) {
        key = std::string(kPage);
        body = lookup(key);
    }
    Response response;
    if (!body) {
        // Only a damaged build lacks a decodable page.
        response.status = 500;
        response.content_type = "text/plain";
        response.body = "the built-in page does not decode";
        return response;
    }
    response.content_type = std::string(content_type_of(key));
    response.body = std::move(*body);
    if (response.content_type == "text/html")
        response.headers.emplace_back("Content-Security-Policy", served_content_security_policy());
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    return response;
}

}  // namespace corvane::config
