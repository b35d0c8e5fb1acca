// The fake server's demo pages: a file list whose "Edit" buttons drive the local service the way
// the file server's own page does, and a probe page for checking what a foreign page can do.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillet::testing {

struct DemoPageConfig {
    std::string service_url;         // e.g. "https://quillet-local.broval.test:9404"
    std::string user;                // pre-filled user name
    std::vector<std::string> files;  // server paths listed, each with an "Edit" button
    std::string auto_path;           // non-empty: click "Edit" of this path once loaded
    std::string resume_path;         // non-empty: edit this path again after the sign-in
};

// The file list page (HTML with inline script, no outside resources).
std::string demo_edit_page(const DemoPageConfig& config);
// A page that reads the service's version and posts "terminate" forms to it, reporting the
// outcome to "/__demo/report".
std::string demo_probe_page(const std::string& service_url);
// Percent-encodes everything but letters, digits and "-._~".
std::string demo_percent_encode(const std::string& s);

}  // namespace quillet::testing
