/*
 * Builds two self-contained HTML pages and percent-encodes text. Each page is a template with one
 * mark, which fill() replaces with a JSON object made harmless to the script element by
 * script_json(). The edit page asks the service to open a file, keeps the token it gets and polls
 * once a second until the service no longer lists it. When an OAuth token is needed, it goes to
 * the sign-in page with a return address that names the file, and a resumed edit does not sign in
 * again. Both pages post what they see to the report path.
 */
#include "demo_page.hpp"

namespace quillet::testing {

namespace {

// Everything the page needs is inline; the configuration replaces @CONFIG@.
constexpr const char* kEditPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Files</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; margin: 1em 0; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; }
#msg { color: #a00; }
</style>
</head>
<body>
<h1>Files</h1>
<p>User: <input id="user" size="20"> &nbsp; Service: <code id="svc"></code></p>
<table>
<thead><tr><th>File</th><th></th><th>Token</th><th>Status</th><th>Last change</th></tr></thead>
<tbody id="files"></tbody>
</table>
<p id="msg"></p>
<script>
"use strict";
const CFG = @CONFIG@;
const rows = {};    // server path -> its cells
const tokens = {};  // token -> server path
let timer = null;
let polling = false;

// Every state the page sees goes to the server's report path as well (tests read it there).
function report(o) {
  return fetch("/__demo/report", {method: "POST", headers: {"Content-Type": "application/json"},
                                  body: JSON.stringify(o), keepalive: true}).catch(() => {});
}
function say(text) { document.getElementById("msg").textContent = text; }
function user() { return document.getElementById("user").value.trim(); }
function cookies() {
  const out = {};
  for (const part of document.cookie.split(";")) {
    const eq = part.indexOf("=");
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}
function cell(tr, text) {
  const td = document.createElement("td");
  td.textContent = text;
  tr.appendChild(td);
  return td;
}
function build() {
  const body = document.getElementById("files");
  for (const path of CFG.files) {
    const tr = document.createElement("tr");
    cell(tr, path);
    const button = document.createElement("button");
    button.textContent = "Edit";
    button.addEventListener("click", () => edit(path, false));
    cell(tr, "").appendChild(button);
    rows[path] = {token: cell(tr, ""), status: cell(tr, ""), modified: cell(tr, "")};
    body.appendChild(tr);
  }
}

async function edit(path, resumed) {
  say("");
  await report({event: "edit", fs_path: path, resumed: resumed});
  let http = 0;
  let answer = null;
  try {
    const res = await fetch(CFG.service + "/quillet/edit", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({cfs_url: location.origin, fs_path: path, user: user(), type: "CFS",
                            cookies: cookies()})});
    http = res.status;
    answer = await res.json();
  } catch (e) {
    say("The service cannot be reached or refused this page: " + e);
    await report({event: "error", fs_path: path, http: http, error: String(e)});
    return;
  }
  await report({event: "edit-answer", fs_path: path, http: http, answer: answer});
  if (answer.status === "success") {
    tokens[answer.token] = path;
    if (rows[path]) rows[path].token.textContent = String(answer.token);
    startPolling();
    return;
  }
  const code = answer.errors && answer.errors.length ? answer.errors[0].code : "";
  // The service needs a token: sign in, let the server hand it to the service, and come back
  // here to try once more.
  if ((code === "OAUTH_TOKEN_NOT_FOUND" || code === "OAUTH_TOKEN_INVALID") && !resumed &&
      answer.data && answer.data.device_id) {
    const back = "/?" + new URLSearchParams({resume: path, user: user()}).toString();
    await report({event: "signin", fs_path: path, code: code, device_id: answer.data.device_id});
    location.href = "/signin?" + new URLSearchParams({device_id: answer.data.device_id,
                                                      user: user(), back: back}).toString();
    return;
  }
  say("Editing " + path + " failed: " + (answer.reason || code || ("HTTP " + http)));
}

function startPolling() {
  if (timer === null) timer = setInterval(poll, 1000);
  poll();
}

async function poll() {
  if (polling) return;
  polling = true;
  const list = Object.keys(tokens).map(Number);
  try {
    const res = await fetch(CFG.service + "/quillet/status", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({tokens: list})});
    const answer = await res.json();
    const seen = new Set();
    for (const f of answer.file_status || []) {
      seen.add(f.token);
      const path = tokens[f.token];
      if (!path || !rows[path]) continue;
      rows[path].status.textContent = f.status;
      if (f.modified) rows[path].modified.textContent = new Date().toLocaleTimeString();
    }
    await report({event: "status", tokens: list, http: res.status, answer: answer});
    // A token the service no longer answers for is finished: its copy is gone.
    for (const t of list) {
      if (seen.has(t)) continue;
      const path = tokens[t];
      if (rows[path]) rows[path].status.textContent = "done";
      delete tokens[t];
      await report({event: "done", token: t, fs_path: path});
    }
    if (Object.keys(tokens).length === 0) {
      clearInterval(timer);
      timer = null;
    }
  } catch (e) {
    await report({event: "error", tokens: list, error: String(e)});
  } finally {
    polling = false;
  }
}

document.getElementById("svc").textContent = CFG.service;
document.getElementById("user").value = CFG.user;
build();
report({event: "loaded", origin: location.origin});
if (CFG.resume) edit(CFG.resume, true);
else if (CFG.auto) edit(CFG.auto, false);
</script>
</body>
</html>
)HTML";

// A page that tries what any foreign page could: read the service's answers and stop it with
// plain form posts (which need no preflight), with and without "force".
constexpr const char* kProbePage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Probe</title></head>
<body>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<script>
"use strict";
const CFG = @CONFIG@;
function report(o) {
  return fetch("/__demo/report", {method: "POST", headers: {"Content-Type": "application/json"},
                                  body: JSON.stringify(o), keepalive: true}).catch(() => {});
}
function post(target, fields) {
  return new Promise((resolve) => {
    const frame = document.querySelector("iframe[name=" + target + "]");
    frame.addEventListener("load", resolve, {once: true});
    const form = document.createElement("form");
    form.method = "POST";
    form.action = CFG.service + "/quillet/terminate";
    form.target = target;
    for (const [k, v] of Object.entries(fields)) {
      const input = document.createElement("input");
      input.type = "hidden";
      input.name = k;
      input.value = v;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  });
}
(async () => {
  let read = null;
  let error = "";
  try {
    const res = await fetch(CFG.service + "/quillet/version");
    read = await res.text();
  } catch (e) {
    error = String(e);
  }
  await report({event: "probe-read", read: read, error: error});
  await post("sink1", {force: "1"});
  await post("sink2", {});
  await report({event: "probe-terminate-sent"});
})();
</script>
</body>
</html>
)HTML";

// JSON for a script element: "<", ">" and "&" escaped so that no text ends the element.
std::string script_json(const nlohmann::json& j) {
    const std::string text = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string out;
    // A lower bound only: each escaped character grows from one to six.
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

// Puts the configuration where the template has its mark, giving a line such as const CFG =
// {"service":"..."}; in the script. The template must contain the mark: without it find() returns
// npos and replace() throws std::out_of_range. Only the first mark is replaced, so a configured
// text that happens to contain the same word stays as it is.
std::string fill(const char* page, const nlohmann::json& config) {
    std::string out = page;
    const std::string mark = "@CONFIG@";
    out.replace(out.find(mark), mark.size(), script_json(config));
    return out;
}

}  // namespace

// The keys are the names the script reads from CFG, so a key renamed here must be renamed in the
// template too. `files` gives one table row per path. A non-empty `resume` starts an edit on
// loading and wins over `auto`; empty strings count as false in the script, so with both empty the
// page waits for a click.
std::string demo_edit_page(const DemoPageConfig& c) {
    return fill(kEditPage, {{"service", c.service_url},
                            {"user", c.user},
                            {"files", c.files},
                            {"auto", c.auto_path},
                            {"resume", c.resume_path}});
}

// The page needs only the service's address. It first tries to read the version with fetch, then
// posts two forms to the terminate path, with force=1 and then without fields. Each form has its
// own iframe as target, and the second waits for the first frame's load event. The closing report
// therefore tells that both frames have loaded, not how the service answered.
std::string demo_probe_page(const std::string& service_url) {
    return fill(kProbePage, {{"service", service_url}});
}

// Keeps letters, digits and "-._~" and writes each other byte as % and two upper-case hex digits.
// "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9": the slash is encoded as well, so a whole path fits
// into one query value, and a multi-byte character gives one escape per byte.
std::string demo_percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be outside what std::isalnum accepts and
    // would give a negative index into `hex`.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: for 0xC3 the indexes are 12 and 3, giving "C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace quillet::testing
