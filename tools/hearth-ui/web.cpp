#include "web.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "guard.h"
#include "local_files.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace hearthui {
namespace {

namespace json = base::json;
using httplib::Request;
using httplib::Response;
using namespace std::chrono_literals;

// What the page may load: its own script, style and images, and requests to this server. Nothing
// inline, nothing from elsewhere, no frames around it.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Change streams each hold a server thread; the rest stay for requests.
constexpr int kServerThreads = 16;
constexpr int kMaxStreams = 8;
constexpr size_t kMaxBody = 64 << 10;
constexpr size_t kMaxText = 4096;  // an account, a name, a token, a path
constexpr int64_t kMaxLogPage = 500;
constexpr auto kLogFresh = std::chrono::seconds(2);

// The activity log as the pages show it: each entry's JSON text, newest first.
using LogRows = std::vector<std::string>;

struct KeyVal {
  std::string Key;
  std::string Val;
  static auto JsonFields() {
    return std::tuple{json::F("Key", &KeyVal::Key, json::OmitEmpty),
                      json::F("Val", &KeyVal::Val, json::OmitEmpty)};
  }
};

void sendJson(Response& res, const json::Value& v, int status = 200) {
  std::string out;
  json::AppendValue(out, v);
  res.status = status;
  res.set_content(out, "application/json");
}

void sendError(Response& res, int status, const std::string& text) {
  sendJson(res, json::Value{{"error", text}}, status);
}

// The text member key of a JSON request body, or nothing when the body, the member or its text is
// not acceptable.
std::optional<std::string> textMember(const json::Value& body, const char* key, bool required) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) return std::nullopt;
    return std::string();
  }
  if (!it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.size() > kMaxText || !base::IsValidUtf8(s) || s.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return s;
}

int64_t paramInt(const Request& req, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  if (!req.has_param(key)) return fallback;
  std::string v = req.get_param_value(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return fallback;
  return std::clamp(n, lo, hi);
}

int64_t intMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

struct WebServer::Impl {
  Impl(AgentBridge& b, WebOptions o) : bridge(b), opt(std::move(o)) {}

  AgentBridge& bridge;
  WebOptions opt;
  httplib::Server server;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};

  // What this window last did with the relay connection. The agent reports no relay state of its
  // own; the devices online say whether it is in use.
  base::Guarded<std::string> relay{"not started from this window"};

  // The last copy of the activity log, and the task that renews it.
  base::Mutex logMu;
  base::CondVar logWanted;
  std::shared_ptr<const LogRows> logRows GUARDED_BY(logMu);
  std::chrono::steady_clock::time_point logFetched GUARDED_BY(logMu);
  bool logStale GUARDED_BY(logMu) = true;  // fetched once at start, before any page asks
  std::thread logRenewer;

  base::Result<std::shared_ptr<const LogRows>> fetchLog();
  void refreshLogs();

  void routes();
  bool guard(const Request& req, Response& res);

  // A command's reply, with the agent's failures turned into HTTP ones. False when res holds an
  // error already.
  bool call(Response& res, std::string_view cmd, std::string_view data, json::Value& reply,
            std::chrono::milliseconds limit = 10s) {
    auto [r, err] = bridge.Call(cmd, data, limit);
    if (err == ErrAgentDown) {
      sendJson(res, json::Value{{"error", err.Text()}, {"running", false}}, 503);
      return false;
    }
    if (err) {
      sendError(res, 504, err.Text());
      return false;
    }
    reply = std::move(r);
    return true;
  }
  // A settings command whose reply carries only a status.
  void simple(Response& res, std::string_view cmd, std::string_view data) {
    json::Value reply;
    if (!call(res, cmd, data, reply)) return;
    int64_t status = intMember(reply, "Status");
    if (status != 200) {
      sendError(res, 502,
                "the agent answered " + std::to_string(status) + " to " + std::string(cmd));
      return;
    }
    sendJson(res, json::Value{{"ok", true}});
  }
  // The Data of a reply, or nothing.
  static json::Value data(const json::Value& reply) {
    auto it = reply.find("Data");
    return it == reply.end() ? json::Value() : *it;
  }
  static std::string text(const json::Value& reply) {
    json::Value d = data(reply);
    return d.is_string() ? d.get<std::string>() : "";
  }

  void state(Response& res);
  void log(const Request& req, Response& res);
  void shares(Response& res);
  void list(const Request& req, Response& res);
  void thumb(const Request& req, Response& res);
  void folders(const Request& req, Response& res);
  void events(Response& res);
  void post(const Request& req, Response& res, const std::string& what);
};

bool WebServer::Impl::guard(const Request& req, Response& res) {
  // Another name for 127.0.0.1 (a rebound DNS name) or another port is another site.
  if (!HostAllowed(req.get_header_value("Host"), port)) {
    res.status = 403;
    res.set_content("This address is not hearth-ui's.\n", "text/plain");
    return false;
  }
  std::string origin = req.get_header_value("Origin");
  bool reads = req.method == "GET" || req.method == "HEAD";
  if ((!origin.empty() || !reads) && !OriginAllowed(origin, port)) {
    res.status = 403;
    res.set_content("Requests from other sites are refused.\n", "text/plain");
    return false;
  }
  if (req.path == "/" && req.has_param("t")) {
    if (!SameSecret(opt.secret, req.get_param_value("t"))) {
      res.status = 403;
      res.set_content("This key is not the one of this run of hearth-ui.\n", "text/plain");
      return false;
    }
    // The key moves into a cookie that other sites cannot send and scripts cannot read, and out
    // of the address bar and the history.
    res.set_header("Set-Cookie", SecretCookie(opt.secret));
    res.set_redirect("/", 303);
    return false;
  }
  if (!SameSecret(opt.secret,
                  CookieValue(req.get_header_value("Cookie"), std::string(kCookieName)))) {
    res.status = 403;
    res.set_content(
        "Open the address that hearth-ui printed when it started: it holds this run's key.\n",
        "text/plain");
    return false;
  }
  return true;
}

void WebServer::Impl::state(Response& res) {
  json::Value app, account, name, root, token, traffic, stat;
  if (!call(res, "appStatus", "", app) || !call(res, "getAccount", "", account) ||
      !call(res, "getName", "", name) || !call(res, "getRoot", "", root) ||
      !call(res, "getToken", "", token) || !call(res, "statTraffic", "", traffic) ||
      !call(res, "stat", "", stat)) {
    return;
  }
  json::Value status = data(app);
  json::Value online = json::Value::array();
  if (status.is_object() && status.contains("DeviceOnline") && status["DeviceOnline"].is_string()) {
    std::string names = status["DeviceOnline"].get<std::string>();
    size_t i = 0;
    while (i < names.size()) {
      size_t j = names.find(',', i);
      if (j == std::string::npos) j = names.size();
      if (j > i) online.push_back(names.substr(i, j - i));
      i = j + 1;
    }
  }
  json::Value out;
  out["running"] = true;
  out["account"] = text(account);
  out["name"] = text(name);
  out["root"] = text(root);
  // The token itself never leaves hearth-ui: the page learns only whether one is stored.
  out["tokenStored"] = !text(token).empty();
  out["freeSpace"] = status.is_object() ? intMember(status, "FreeSpace") : 0;
  out["online"] = online;
  out["traffic"] = data(traffic).is_object() ? data(traffic) : json::Value::object();
  out["stat"] = data(stat).is_object() ? data(stat) : json::Value::object();
  out["relay"] = relay.Get();
  sendJson(res, out);
}

base::Result<std::shared_ptr<const LogRows>> WebServer::Impl::fetchLog() {
  // A freshly started agent answers an empty log until a command has loaded the current account;
  // "getToken" does, and changes nothing.
  if (auto err = bridge.Call("getToken", "", 10s).err) return {nullptr, err};
  auto [reply, err] = bridge.Call("getLog", "", 30s);
  if (err) return {nullptr, err};
  json::Value all = data(reply);
  std::vector<const json::Value*> entries;
  if (all.is_array()) {
    entries.reserve(all.size());
    for (const auto& e : all) {
      if (e.is_object()) entries.push_back(&e);
    }
  }
  // Newest first: the store numbers entries in the order they were added.
  std::sort(entries.begin(), entries.end(), [](const json::Value* a, const json::Value* b) {
    return intMember(*a, "ID") > intMember(*b, "ID");
  });
  auto rows = std::make_shared<LogRows>();
  rows->reserve(entries.size());
  for (const json::Value* e : entries) {
    std::string text;
    json::AppendValue(text, *e);
    rows->push_back(std::move(text));
  }
  return {rows, {}};
}

void WebServer::Impl::refreshLogs() {
  base::MutexLock lock(logMu);
  for (;;) {
    while (!logStale && !stopping) logWanted.Wait(logMu);
    if (stopping) return;
    lock.Unlock();
    auto [rows, err] = fetchLog();
    lock.Lock();
    logStale = false;
    if (err) continue;
    bool differs = !logRows || *logRows != *rows;
    logRows = rows;
    logFetched = std::chrono::steady_clock::now();
    if (differs) {
      lock.Unlock();
      bridge.Touch();  // the pages fetch the new entries
      lock.Lock();
    }
  }
}

void WebServer::Impl::log(const Request& req, Response& res) {
  // The whole log comes in one answer, which takes the agent a while once it is long (10,000
  // entries: about 100 ms, and as long again to sort). Pages are served from the last copy, and a
  // copy older than kLogFresh is fetched anew behind them; when that brings anything new, the
  // pages are told to look again.
  std::shared_ptr<const LogRows> rows;
  {
    base::MutexLock lock(logMu);
    rows = logRows;
    if (rows && std::chrono::steady_clock::now() - logFetched > kLogFresh) {
      logStale = true;
      logWanted.NotifyOne();
    }
  }
  if (!rows) {
    auto [fetched, err] = fetchLog();
    if (err == ErrAgentDown) {
      return sendJson(res, json::Value{{"error", err.Text()}, {"running", false}}, 503);
    }
    if (err) return sendError(res, 504, err.Text());
    base::MutexLock lock(logMu);
    logRows = rows = fetched;
    logFetched = std::chrono::steady_clock::now();
  }
  int64_t size = paramInt(req, "size", 50, 1, kMaxLogPage);
  int64_t total = static_cast<int64_t>(rows->size());
  int64_t pages = std::max<int64_t>(1, (total + size - 1) / size);
  int64_t page = paramInt(req, "page", 0, 0, pages - 1);
  std::string out = "{\"entries\":[";
  for (int64_t i = page * size; i < std::min(total, (page + 1) * size); ++i) {
    if (i > page * size) out += ",";
    out += (*rows)[static_cast<size_t>(i)];
  }
  out += "],\"page\":" + std::to_string(page) + ",\"pages\":" + std::to_string(pages) +
         ",\"size\":" + std::to_string(size) + ",\"total\":" + std::to_string(total) + "}";
  res.set_content(out, "application/json");
}

void WebServer::Impl::shares(Response& res) {
  json::Value reply;
  if (!call(res, "getShare", "", reply)) return;
  json::Value all = data(reply);
  json::Value rows = json::Value::array();
  if (all.is_array()) {
    for (const auto& e : all) {
      if (e.is_object()) rows.push_back(e);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return intMember(a, "ID") > intMember(b, "ID");
  });
  sendJson(res, json::Value{{"entries", std::move(rows)}});
}

void WebServer::Impl::list(const Request& req, Response& res) {
  std::string path = req.get_param_value("path");
  if (!base::IsValidUtf8(path) || path.size() > kMaxText) {
    sendError(res, 400, "the path is not acceptable text");
    return;
  }
  json::Value reply;
  if (!call(res, "list", path, reply)) return;
  int64_t status = intMember(reply, "Status");
  if (status == 400) {
    sendError(res, 400, "no shared folder is set, or the path leaves it");
    return;
  }
  if (status != 200) {
    sendError(res, 502,
              "the agent could not list this folder (it answered " + std::to_string(status) + ")");
    return;
  }
  json::Value entries = data(reply);
  if (!entries.is_array()) entries = json::Value::array();
  sendJson(res, json::Value{{"path", path}, {"entries", std::move(entries)}});
}

void WebServer::Impl::thumb(const Request& req, Response& res) {
  std::string path = req.get_param_value("path");
  if (!base::IsValidUtf8(path) || path.size() > kMaxText) {
    sendError(res, 400, "the path is not acceptable text");
    return;
  }
  json::Value reply;
  if (!call(res, "getThumb", path, reply, 30s)) return;
  std::string file = text(reply);
  if (file.empty()) {
    sendError(res, 404, "no preview for this file");
    return;
  }
  auto [bytes, err] = ReadThumb(file, opt.thumbRoot);
  if (err) {
    sendError(res, 404, "no preview for this file");
    return;
  }
  // Previews are JPEG whatever their names end with.
  res.set_header("Cache-Control", "private, max-age=60");
  res.set_content(bytes, "image/jpeg");
}

void WebServer::Impl::folders(const Request& req, Response& res) {
  std::string path = req.get_param_value("path");
  if (!base::IsValidUtf8(path) || path.size() > kMaxText) {
    sendError(res, 400, "the path is not acceptable text");
    return;
  }
  if (path.empty()) {
    // Start at the shared folder, or at home when there is none (or it has gone).
    auto [r, err] = bridge.Call("getRoot", "", 5s);
    if (!err) path = text(r);
    if (path.empty() || ListFolders(path).err) path = opt.home;
  }
  auto [listing, err] = ListFolders(path);
  if (err) {
    sendError(res, 400, err.Text());
    return;
  }
  json::Value names = json::Value::array();
  for (auto& n : listing.folders) {
    if (base::IsValidUtf8(n)) names.push_back(n);  // a name the page cannot show cannot be picked
  }
  sendJson(res, json::Value{{"path", listing.path},
                            {"parent", listing.parent},
                            {"folders", std::move(names)},
                            {"truncated", listing.truncated}});
}

void WebServer::Impl::events(Response& res) {
  if (++streams > kMaxStreams) {
    --streams;
    sendError(res, 503, "too many open pages");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  auto seen = std::make_shared<uint64_t>(bridge.Changes());
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, seen, first](size_t, httplib::DataSink& sink) {
        std::string msg;
        if (*first) {
          *first = false;
          msg = "retry: 2000\n\n";
        } else {
          uint64_t now = bridge.WaitChange(*seen, opt.streamPing);
          if (stopping) {
            sink.done();
            return true;
          }
          if (now != *seen) {
            *seen = now;
            msg = std::string("event: change\ndata: {\"running\":") +
                  (bridge.Running() ? "true" : "false") + "}\n\n";
          } else {
            msg = ": ping\n\n";  // also finds out when the page has gone
          }
        }
        return sink.write(msg.data(), msg.size());
      },
      [this](bool) { --streams; });
}

void WebServer::Impl::post(const Request& req, Response& res, const std::string& what) {
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    sendError(res, 415, "send JSON");
    return;
  }
  std::optional<json::Value> body = json::Parse(req.body);
  if (!body || !body->is_object()) {
    sendError(res, 400, "the request is not a JSON object");
    return;
  }
  if (what == "account" || what == "name") {
    auto value = textMember(*body, "value", true);
    if (!value) return sendError(res, 400, "value must be text");
    return simple(res, what == "account" ? "setAccount" : "setName", *value);
  }
  if (what == "root") {
    auto path = textMember(*body, "path", true);
    if (!path || path->empty() || (*path)[0] != '/') {
      return sendError(res, 400, "the shared folder must be an absolute path");
    }
    std::string clean = platform::OsPath(*path);
    auto [info, err] = platform::Stat(clean);
    if (err || !info.IsDir()) return sendError(res, 400, clean + " is not a folder");
    // The agent keeps the folder under the current account, which only some commands load first
    // ("getRoot" does; "setRoot" does not), and drops the write without a word when there is
    // none. So load it, write, and read back what the agent kept.
    json::Value reply;
    if (!call(res, "getRoot", "", reply) || !call(res, "setRoot", clean, reply)) return;
    if (intMember(reply, "Status") != 200) {
      return sendError(res, 502, "the agent could not store the shared folder");
    }
    if (!call(res, "getRoot", "", reply)) return;
    if (text(reply) != clean) {
      return sendError(res, 409,
                       "the agent did not keep the shared folder: set an account first (it keeps "
                       "the folder per account)");
    }
    return sendJson(res, json::Value{{"ok", true}});
  }
  if (what == "token") {
    auto token = textMember(*body, "token", true);
    auto location = textMember(*body, "location", false);
    if (!token || token->empty() || !location) {
      return sendError(res, 400, "enter a token (to forget the stored one, sign out)");
    }
    return simple(res, "setToken", json::Marshal(KeyVal{*token, *location}));
  }
  if (what == "start" || what == "stop" || what == "signout") {
    json::Value reply;
    if (!call(res, what, "", reply, 60s)) return;
    int64_t status = intMember(reply, "Status");
    std::string outcome;
    if (what == "start") {
      outcome = status == 200   ? "started"
                : status == 401 ? "not started: no token is stored"
                                : "could not start: the relay server cannot be reached";
    } else {
      outcome = what == "stop" ? "stopped" : "signed out: the token is forgotten";
    }
    relay.Set(outcome);
    return sendJson(res,
                    json::Value{{"ok", status == 200}, {"status", status}, {"relay", outcome}});
  }
  if (what == "restart") {
    base::Error err = bridge.CallSilent("restart", 60s);
    if (err == ErrAgentDown) return sendJson(res, {{"error", err.Text()}, {"running", false}}, 503);
    if (err) return sendError(res, 504, err.Text());
    relay.Set("restarted");
    return sendJson(res, json::Value{{"ok", true}, {"relay", "restarted"}});
  }
  sendError(res, 404, "no such action");
}

void WebServer::Impl::routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBody);
  // Headers and body leave in separate writes; without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_default_headers({{"Content-Security-Policy", kCsp},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cross-Origin-Opener-Policy", "same-origin"},
                              {"Cross-Origin-Resource-Policy", "same-origin"},
                              {"Cache-Control", "no-store"}});
  server.set_pre_routing_handler([this](const Request& req, Response& res) {
    // Debian's library compresses whatever the browser accepts, brotli at its slowest level:
    // 200 ms for an 80 KB folder listing, to save bytes that never leave this computer. It has
    // no switch for that, so the request stops asking for it. (The request object is the
    // library's own, not const; only the handler's view of it is.)
    const_cast<Request&>(req).headers.erase("Accept-Encoding");
    return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  auto file = [](const char* name, const char* type) {
    return [name, type](const Request&, Response& res) {
      const auto& files = pageFiles();
      auto it = files.find(name);
      if (it == files.end()) return sendError(res, 404, "missing page file");
      res.set_content(std::string(it->second), type);
    };
  };
  server.Get("/", file("index.html", "text/html; charset=utf-8"));
  server.Get("/app.js", file("app.js", "text/javascript; charset=utf-8"));
  server.Get("/style.css", file("style.css", "text/css; charset=utf-8"));
  server.Get("/api/state", [this](const Request&, Response& res) { state(res); });
  server.Get("/api/log", [this](const Request& req, Response& res) { log(req, res); });
  server.Get("/api/shares", [this](const Request&, Response& res) { shares(res); });
  server.Get("/api/list", [this](const Request& req, Response& res) { list(req, res); });
  server.Get("/api/thumb", [this](const Request& req, Response& res) { thumb(req, res); });
  server.Get("/api/folders", [this](const Request& req, Response& res) { folders(req, res); });
  server.Get("/api/events", [this](const Request&, Response& res) { events(res); });
  server.Post(R"(/api/(account|name|root|token|start|stop|restart|signout))",
              [this](const Request& req, Response& res) { post(req, res, req.matches[1].str()); });
}

WebServer::WebServer(AgentBridge& bridge, WebOptions options)
    : impl_(std::make_unique<Impl>(bridge, std::move(options))) {
  impl_->routes();
  impl_->logRenewer = std::thread([impl = impl_.get()] { impl->refreshLogs(); });
}

WebServer::~WebServer() {
  Stop();
  if (impl_->logRenewer.joinable()) impl_->logRenewer.join();
}

bool WebServer::Bind() {
  if (impl_->opt.port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    return impl_->port > 0;
  }
  impl_->port = impl_->opt.port;
  return impl_->server.bind_to_port("127.0.0.1", impl_->port);
}

int WebServer::Port() const { return impl_->port; }

bool WebServer::Run() { return impl_->server.listen_after_bind(); }

void WebServer::Stop() {
  {
    base::MutexLock lock(impl_->logMu);
    impl_->stopping = true;
    impl_->logWanted.NotifyAll();
  }
  impl_->server.stop();
}

}  // namespace hearthui
