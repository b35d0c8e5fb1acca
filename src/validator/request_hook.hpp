// Schemas of the local API's JSON bodies and the request hook that checks a body against the
// schema of its endpoint.
#pragma once
#include "engine/web_server.hpp"
#include "validator/schema.hpp"

namespace quillet::validator {

// Before-handler priority of the body check: after the JSON body reader (30).
inline constexpr int VALIDATE_PRIORITY = 50;
// Name of the endpoint tool that holds a `Check` for the request body.
inline constexpr const char* VALIDATE_TOOL = "validate";

// {"cfs_url", "fs_path", "user", "type", optional "cookies"}; other keys are dropped.
Check edit_schema();
// {"tokens": a list of integers}; other keys are dropped.
Check status_schema();

// The request hook: for POST, PUT and PATCH requests to an endpoint with a `VALIDATE_TOOL`
// check, validates the parsed JSON body and puts the validated result in its place. Answers 400
// (WebError) with the refusal's message, or with "Should have JSON payload" when there is no
// parsed body. The request's "Origin" header is visible to the domain check meanwhile.
void validate_request(WebRequest& req, WebResponse& res, const Endpoint* endpoint);

// Registers `validate_request` on `app` at VALIDATE_PRIORITY.
void install_validate_hook(WebApp& app);

}  // namespace quillet::validator
