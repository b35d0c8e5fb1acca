#include "client/host_check.hpp"

#include <strings.h>

#include "const/provisioned.hpp"

namespace quillet {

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
        if (::strcasecmp(name.c_str(), own) == 0) return true;
    return false;
}

void HostCheck::install(WebApp& app) {
    app.add_start_hook(HOST_CHECK_PRIORITY, [](WebRequest& req, WebResponse&, const Endpoint*) {
        if (!allowed(req.header("Host"))) throw WebError(403, "request for another host");
    });
}

}  // namespace quillet
