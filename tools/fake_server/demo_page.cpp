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
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; vertical-align: top; }
progress { width: 6em; margin-right: 0.5em; vertical-align: middle; }
.elapsed { color: #666; }
.elapsed:not(:empty) { margin-left: 0.5em; }
.sign-in { margin-left: 0.5em; }
.note, #service-problem { color: #a00; }
</style>
</head>
<body>
<h1>Files</h1>
<p>User: <input id="user" size="20"> &nbsp; Service: <code id="svc"></code></p>
<p id="service-problem" role="alert" hidden><span id="service-problem-text"></span><span
id="service-check" hidden>. <a id="service-check-link" target="_blank" rel="noopener">Open its
address</a>: a certificate warning there means that this browser does not trust it.</span></p>
<table>
<thead><tr><th>File</th><th></th><th>State</th><th>Last change on the server</th></tr></thead>
<tbody id="files"></tbody>
</table>
<script>
"use strict";
const CFG = @CONFIG@;

// ---------------------------------------------------------------------------------------------
// What this tab remembers across a reload and the sign-in round trip. sessionStorage belongs to
// this tab and this origin: another tab starts afresh, and a reload keeps it.
const saved = {
  get(key, empty) {
    try {
      const value = JSON.parse(sessionStorage.getItem(key));
      return value === null ? empty : value;
    } catch (e) {
      return empty;
    }
  },
  set(key, value) {
    try {
      sessionStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Storage refused (private mode, full): the page still works until it is reloaded.
    }
  },
  remove(key) {
    try {
      sessionStorage.removeItem(key);
    } catch (e) {}
  },
};

// The edits this tab follows: token -> {path, user, since}. The service answers for a token until
// the edit is finished; the page polls every one of them, also an older edit of a file that was
// opened again, because the service waits for the page to see a file's last change.
const followed = saved.get("quillet.followed", {});
const rows = {};  // server path -> the elements of its row and the token it shows
let pollTimer = null;
let polling = false;

// Everything the page sees also goes to the server's report path, where tests read it. The
// reports go one after the other, so that they arrive in the order the page made them.
let reported = Promise.resolve();
function report(o) {
  const body = JSON.stringify(o);
  reported = reported.then(() =>
    fetch("/__demo/report", {method: "POST", headers: {"Content-Type": "application/json"},
                             body: body, keepalive: true}).catch(() => {}));
  return reported;
}
function user() { return document.getElementById("user").value.trim(); }
function cookies() {
  const out = {};
  for (const part of document.cookie.split(";")) {
    const eq = part.indexOf("=");
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}
function post(path, body) {
  return fetch(CFG.service + "/quillet/" + path, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
}

// ---------------------------------------------------------------------------------------------
// What the user reads.

function stateText(status) {
  switch (status) {
    case "":
    case "downloaded": return "Opening in your application";
    case "locked": return "Locked for you";
    case "uploaded":
    case "locked+uploaded":
    case "unlocked+uploaded": return "Saved to the server";
    case "unlocked": return "Closed, nothing changed";
    case "pending_delete": return "Done";
    default: return status;
  }
}

function problemText(problem) {
  switch (problem.code) {
    case "LOCKED_BY_OTHER":
      return "Locked by " + (problem.owner || "another user") +
             ": your changes are kept on this computer";
    case "OAUTH_TOKEN_INVALID": return "Sign in again to save";
    case "UPLOAD_FAILED":
      return "Saving failed" + (problem.status ? " (HTTP " + problem.status + ")" : "") +
             "; trying again";
    case "OFFLINE":
      return "The file server cannot be reached: your changes are kept on this computer";
    case "RESCUED": return "Moved to " + problem.path;
    default: return problem.msg || problem.code;  // a code unknown here: the service's words
  }
}

// Why the service refused an edit: the check that failed ("fs_path: ..."), else its message.
function refusalText(answer, http) {
  if (answer && answer.reason) return answer.reason;
  const error = answer && answer.errors && answer.errors[0];
  const text = error ? error.msg || error.code : "";
  if (!text) return "HTTP " + http;
  return http === 200 ? text : text + " (HTTP " + http + ")";
}

// The state of a file, and a note below it (a refusal, a rescue); each change is reported.
function show(path, text) {
  const row = rows[path];
  if (!row || row.text.textContent === text) return;
  row.text.textContent = text;
  report({event: "shown", fs_path: path, text: text});
}
function showNote(path, text) {
  const row = rows[path];
  if (!row || row.note.textContent === text) return;
  row.note.textContent = text;
  if (text) report({event: "shown", fs_path: path, text: text, note: true});
}

// While the edit request is under way: an indeterminate bar and the seconds it has taken. The
// service answers once the file is downloaded and handed to its application.
function setProgress(path, on) {
  const row = rows[path];
  row.progress.hidden = !on;
  row.since = on ? Date.now() : 0;
  row.elapsed.textContent = "";
}
setInterval(() => {
  for (const row of Object.values(rows)) {
    if (row.since) row.elapsed.textContent = Math.floor((Date.now() - row.since) / 1000) + " s";
  }
}, 1000);

function build() {
  const body = document.getElementById("files");
  for (const path of CFG.files) {
    const tr = document.createElement("tr");
    const add = (tag, parent, text) => {
      const e = document.createElement(tag);
      if (text) e.textContent = text;
      parent.appendChild(e);
      return e;
    };
    add("td", tr, path);
    const button = add("button", add("td", tr), "Edit");
    button.addEventListener("click", () => edit(path, false));
    const state = add("td", tr);
    const row = {
      button: button,
      progress: add("progress", state),
      text: add("span", state),
      elapsed: add("span", state),
      signIn: add("button", state, "Sign in"),
      note: add("div", state),
      modified: add("td", tr),
      token: null,   // the newest edit of this file
      since: 0,
    };
    row.progress.hidden = true;
    row.elapsed.className = "elapsed";
    row.note.className = "note";
    row.signIn.className = "sign-in";
    row.signIn.hidden = true;
    row.signIn.addEventListener("click", () => {
      if (row.signInFor) signInToSave(row.signInFor.token, row.signInFor.device_id);
    });
    rows[path] = row;
    body.appendChild(tr);
  }
}

// ---------------------------------------------------------------------------------------------
// The service's diagnosis. When a call gets no answer the page may read, the browser says only
// "failed", whatever the cause. A request in "no-cors" mode still succeeds (with an answer the
// page cannot read) whenever the service answered over TLS that the browser trusts, even to a
// page whose address the service does not trust; it fails alike when nothing listens and when
// the browser does not trust the service's certificate, so those two cannot be told apart here.
let serviceProblem = null;  // null while the service answers

async function reachable(mode) {
  try {
    await fetch(CFG.service + "/quillet/version", {mode: mode, cache: "no-store"});
    return true;
  } catch (e) {
    return false;
  }
}

async function diagnose() {
  if (serviceProblem !== null) return;  // once for each stretch of failed calls
  serviceProblem = "checking";
  let kind, text;
  if (await reachable("cors")) {
    kind = "interrupted";
    text = "Broval Quillet did not answer; trying again";
  } else if (await reachable("no-cors")) {
    kind = "origin-not-trusted";
    text = "Broval Quillet is running but does not accept requests from this page: " +
           location.origin + " is not one of its trusted file servers";
  } else {
    kind = "not-running-or-certificate-not-trusted";
    text = "Broval Quillet is not running on this computer, or this browser does not trust its " +
           "certificate";
  }
  if (serviceProblem !== "checking") return;  // it answered in the meantime
  serviceProblem = kind;
  document.getElementById("service-problem-text").textContent = text;
  // Only the user can see the difference: the service's address shows a certificate warning when
  // its certificate is not trusted, and "cannot be reached" when it is not running.
  document.getElementById("service-check").hidden =
      kind !== "not-running-or-certificate-not-trusted";
  document.getElementById("service-check-link").href = CFG.service + "/quillet/version";
  document.getElementById("service-problem").hidden = false;
  await report({event: "service-problem", kind: kind, text: text});
  await report({event: "shown", fs_path: "", text: text});
}

function serviceAnswered() {
  if (serviceProblem === null) return;
  serviceProblem = null;
  document.getElementById("service-problem").hidden = true;
  report({event: "shown", fs_path: "", text: ""});
}

// ---------------------------------------------------------------------------------------------
// Editing and signing in.

async function edit(path, resumed) {
  const row = rows[path];
  if (!row || row.button.disabled) return;
  const asUser = user();
  row.button.disabled = true;  // one request per file at a time
  showNote(path, "");
  show(path, "Opening in your application");
  setProgress(path, true);
  await report({event: "edit", fs_path: path, resumed: resumed});
  let http = 0;
  let answer = null;
  try {
    const res = await post("edit", {cfs_url: location.origin, fs_path: path, user: asUser,
                                    type: "CFS", cookies: cookies()});
    http = res.status;
    answer = await res.json().catch(() => null);
  } catch (e) {
    setProgress(path, false);
    row.button.disabled = false;
    show(path, row.state || "");
    showNote(path, "Cannot edit: no answer from Broval Quillet");
    await report({event: "error", fs_path: path, http: http, error: String(e)});
    await diagnose();
    return;
  }
  serviceAnswered();
  setProgress(path, false);
  await report({event: "edit-answer", fs_path: path, http: http, answer: answer});

  if (answer && answer.status === "success") {
    followed[answer.token] = {path: path, user: asUser, since: Date.now()};
    saved.set("quillet.followed", followed);
    row.token = answer.token;
    row.button.disabled = false;
    startPolling();
    return;
  }
  // The service has no token for this user yet, or the file server refused it: sign in, let the
  // file server hand a token to the service, and come back here to edit once more (only once:
  // a second refusal is shown, not signed in again).
  const code = answer && answer.errors && answer.errors.length ? answer.errors[0].code : "";
  if ((code === "OAUTH_TOKEN_NOT_FOUND" || code === "OAUTH_TOKEN_INVALID") && !resumed &&
      answer.data && answer.data.device_id) {
    saved.set("quillet.resume", {path: path, user: asUser});
    const back = "/?" + new URLSearchParams({resume: path, user: asUser});
    await signIn(path, answer.data.device_id, asUser, back, code);
    return;
  }
  row.button.disabled = false;
  show(path, row.state || "");
  showNote(path, "Cannot edit: " + refusalText(answer, http));
}

// Leaves the page for the file server's sign-in, which sends the browser through the service's
// "oauth" path (that stores the new token) back to `back` on this origin.
async function signIn(path, deviceId, asUser, back, code) {
  if (rows[path]) {
    rows[path].button.disabled = true;
    rows[path].signIn.hidden = true;
  }
  show(path, "Signing in");
  await report({event: "signin", fs_path: path, code: code, device_id: deviceId});
  location.href = "/signin?" + new URLSearchParams({device_id: deviceId, user: asUser, back: back});
}

// The file server refused the service's token while it saved a followed file: the service keeps
// the work and waits for a new token, after which it saves by itself; the page comes back to
// following its tokens.
function signInToSave(token, deviceId) {
  const entry = followed[token];
  if (!entry) return;
  signIn(entry.path, deviceId, entry.user, "/?" + new URLSearchParams({user: entry.user}),
         "OAUTH_TOKEN_INVALID");
}

// The page signs in by itself once for each edit; after that the "Sign in" button is there. It
// waits while an edit request is under way, which leaving the page would cut short.
function signInByItselfOnce(token, deviceId) {
  const done = saved.get("quillet.signed-in-for", []);
  if (done.includes(token)) return;
  if (Object.values(rows).some((row) => row.since)) return;
  done.push(token);
  saved.set("quillet.signed-in-for", done);
  signInToSave(token, deviceId);
}

// ---------------------------------------------------------------------------------------------
// Following the edits.

function startPolling() {
  if (pollTimer === null) pollTimer = setInterval(poll, 1000);
  poll();
}

function update(token, f) {
  const entry = followed[token];
  const row = rows[entry.path];
  if (!row) return;
  const problem = f.problem;
  // A rescue is told once; it stays on the page below the state.
  if (problem && problem.code === "RESCUED") showNote(entry.path, problemText(problem));
  if (row.token !== token) return;  // an older edit of this file: only its rescue is shown
  if (f.modified) row.modified.textContent = new Date().toLocaleTimeString();
  const text = problem && problem.code !== "RESCUED" ? problemText(problem) : stateText(f.status);
  row.state = text;
  show(entry.path, text);
  const mustSignIn = problem && problem.code === "OAUTH_TOKEN_INVALID" && problem.device_id;
  row.signIn.hidden = !mustSignIn;
  row.signInFor = mustSignIn ? {token: token, device_id: problem.device_id} : null;
  if (mustSignIn) signInByItselfOnce(token, problem.device_id);
}

// A token the service no longer answers for is finished: its copy is gone from this computer.
async function finish(token) {
  const entry = followed[token];
  delete followed[token];
  saved.set("quillet.followed", followed);
  const row = rows[entry.path];
  if (row && row.token === token) {
    row.token = null;
    row.signIn.className = "sign-in";
    row.signIn.hidden = true;
    row.state = "Done";
    show(entry.path, "Done");
  }
  await report({event: "done", token: token, fs_path: entry.path});
}

async function poll() {
  if (polling) return;
  polling = true;
  const list = Object.keys(followed).map(Number);
  try {
    let http = 0;
    let answer;
    try {
      const res = await post("status", {tokens: list});
      http = res.status;
      answer = await res.json();
    } catch (e) {
      await report({event: "error", tokens: list, http: http, error: String(e)});
      await diagnose();
      return;
    }
    serviceAnswered();
    await report({event: "status", tokens: list, http: http, answer: answer});
    if (answer.status !== "success") return;  // asked again in a second
    const seen = new Set();
    for (const f of answer.file_status) {
      seen.add(f.token);
      if (followed[f.token]) update(f.token, f);
    }
    for (const token of list)
      if (!seen.has(token) && followed[token]) await finish(token);
    if (Object.keys(followed).length === 0) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  } finally {
    polling = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Start: the edits followed before a reload or a sign-in come back first. The address's one-shot
// instructions (an edit to resume after the sign-in, an edit to start) are taken once and then
// dropped from it, so that reloading the page starts nothing; an edit is resumed only when this
// tab left for that sign-in itself.
document.getElementById("svc").textContent = CFG.service;
document.getElementById("user").value = CFG.user;
build();
report({event: "loaded", origin: location.origin, address: location.pathname + location.search});
for (const [token, entry] of Object.entries(followed)) {
  const row = rows[entry.path];
  if (row && (row.token === null || followed[row.token].since < entry.since))
    row.token = Number(token);
}
const resume = saved.get("quillet.resume", null);
saved.remove("quillet.resume");
if (location.pathname !== "/" || CFG.auto || CFG.resume)
  history.replaceState(null, "", "/?" + new URLSearchParams({user: CFG.user}));
if (Object.keys(followed).length > 0) startPolling();
if (CFG.resume && resume && resume.path === CFG.resume) {
  document.getElementById("user").value = resume.user;
  edit(resume.path, true);
} else if (CFG.auto) {
  edit(CFG.auto, false);
}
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
