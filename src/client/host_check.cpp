#include "client/host_check.hpp"

#include <string_view>

#include "const/provisioned.hpp"

namespace quillet {

namespace {

// Equal without regard to ASCII letter case; the whole texts are compared (a NUL byte ends
// neither).
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool HostCheck::allowed(const std::string& host_header) {
    if (host_header.empty()) return true;
    std::string name = host_header;
    // A port is the digits after the last ":" that follows the name (or the "]" of an IPv6 one).
    const auto colon = name.rfind(':');
    if (colon != std::string::npos && (name.front() != '[' || name[colon - 1] == ']')) {
        const std::string port = name.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        name.resize(colon);
    }
    for (const char* own : {"127.0.0.1", "localhost", "[::1]", provisioned::LOCAL_HOSTNAME})
        if (equal_ignoring_case(name, own)) return true;
    return false;
}

void HostCheck::install(WebApp& app) {
    app.add_start_hook(HOST_CHECK_PRIORITY, [](WebRequest& req, WebResponse&, const Endpoint*) {
        if (!allowed(req.header("Host"))) throw WebRefusal(403, "Host: not a name of this service");
    });
}

}  // namespace quillet
