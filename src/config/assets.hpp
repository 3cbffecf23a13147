#pragma once
// The built-in page assets and their serving to the web views: the fixed
// table of compressed files, the lookup that decompresses one on demand, and
// the answer to one request of a web view on the program's own origin
// (body, content type, policy and CORS header). Nothing here reads the disk
// or knows about the web view; the shell hands requests in and answers out.

#include "config/generated.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::config {

std::span<const Asset> assets();

// The plain bytes of the entry whose path equals `rooted_path` exactly; none
// when there is no such entry or its bytes do not decode.
std::optional<std::string> lookup(std::string_view rooted_path);

// The scripts injected into every page (the bridge and one label script per
// window), and one of them by name; an unknown name gives an empty source.
std::span<const InjectedScript> injected_scripts();
std::string_view injected_script(std::string_view name);

// A file built into the program as it is ("corvane-tray.svg"); empty for a
// name the build did not embed.
std::string_view embedded_file(std::string_view name);

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    // Extra headers: the policy on pages, the CORS header on every answer.
    std::vector<std::pair<std::string, std::string>> headers;
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// Answers a request for `path` (query and fragment ignored, percent-escapes
// decoded, "" and "/" meaning the page); a path the table lacks is answered
// with the page. `origin` is the requesting window's origin.
Response serve(std::string_view path, std::string_view origin);

// The content type by the file's extension.
std::string_view content_type_of(std::string_view path);

}  // namespace corvane::config
