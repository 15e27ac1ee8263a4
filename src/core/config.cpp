/*
 * Builds an AgentConfig from agent.json. fromFile reads the file, insists on UTF-8 text and a
 * top-level JSON object, snapshots the process environment and hands both to fromJson together
 * with the absolute directory of the file. fromJson reads each section leniently, skipping or
 * defaulting values of the wrong type, while the strict helpers throw ConfigError for an ill-typed
 * container. Relative mount paths and the exec working directory are resolved against that
 * directory by _under, and database passwords may come from environment variables.
 */
#include "core/config.h"

#include "core/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace tovrel {

namespace {

const json::value* member(const json::object& o, std::string_view key) {
    return o.if_contains(key);
}

// Only a JSON true switches on; the string "true" or the number 1 leave the switch off.
bool switchOn(const json::object& o, std::string_view key) {
    auto const* v = member(o, key);
    return v != nullptr && v->is_bool() && v->get_bool();
}

// A strict list: an array, null or absent; any other type breaks the file.
const json::array* strictList(const json::object& o, std::string_view key, std::string_view where) {
    auto const* v = member(o, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array())
        throw ConfigError(std::string(where) + ": ожидался массив, а не " + jsonTypeName(*v));
    return &v->get_array();
}

const json::object* strictObject(const json::object& o, std::string_view key, std::string_view where) {
    auto const* v = member(o, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object())
        throw ConfigError(std::string(where) + ": ожидался объект, а не " + jsonTypeName(*v));
    return &v->get_object();
}

// A lenient section: used only when it is an object.
const json::object* section(const json::object& o, std::string_view key) {
    auto const* v = member(o, key);
    return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Non-string items are skipped and the rest trimmed, so [" ls ", 3, ""] yields just "ls"; a
// non-array value throws with the given name.
std::vector<std::string> allowList(const json::object& o, std::string_view where) {
    std::vector<std::string> allow;
    if (auto const* list = strictList(o, "allow", where)) {
        for (auto const& item : *list) {
            if (!item.is_string()) continue;
            auto const t = trim(item.get_string());
            if (!t.empty()) allow.emplace_back(t);
        }
    }
    return allow;
}

// Reads timeoutSeconds truncated toward zero and clamped, so with the exec bounds 7200 gives 3600
// and 2.9 gives 2, while a string or absent value gives the fallback.
std::int64_t clampedSeconds(const json::object& o, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    auto const n = truncatedInt(member(o, "timeoutSeconds"));
    return n ? std::clamp(*n, lo, hi) : fallback;
}

ConnectionProfile readProfile(const json::object& entry, const Environment* env) {
    ConnectionProfile p;
    p.kind = textOr(member(entry, "kind"));
    p.host = textOr(member(entry, "host"), "localhost");
    auto const port = truncatedInt(member(entry, "port"));
    // Without a usable port, kind "pgsql" defaults to 5432 and every other kind to 3306.
    p.port = port ? *port : (p.kind == "pgsql" ? 5432 : 3306);
    p.user = textOr(member(entry, "user"));
    p.password = AgentConfig::_password(entry, env);
    p.database = textOr(member(entry, "database"));
    p.secure = switchOn(entry, "secure");
    return p;
}

// Relative paths are joined to the current directory; a current directory of "/" gives no doubled
// slash.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    if (char* d = ::getcwd(nullptr, 0)) {
        cwd = d;
        std::free(d);
    } else {
        throw ConfigError(std::string("нет текущей папки: ") + std::strerror(errno));
    }
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd + path;
}

}  // namespace

AgentExecPolicy AgentExecPolicy::fromJson(const json::object& s) {
    AgentExecPolicy p;
    p.allow = allowList(s, "exec.allow");
    if (auto const* cwd = member(s, "cwd"); cwd != nullptr && cwd->is_string() && !cwd->get_string().empty())
        p.cwd = std::string(cwd->get_string());
    p.timeoutSeconds = clampedSeconds(s, 1, 3600, 60);
    return p;
}

AgentHttpPolicy AgentHttpPolicy::fromJson(const json::object& s) {
    AgentHttpPolicy p;
    p.allow = allowList(s, "http.allow");
    if (auto const* headers = strictObject(s, "headers", "http.headers")) {
        for (auto const& group : *headers) {
            if (!group.value().is_object()) continue;
            OrderedMap<std::string> inner;
            for (auto const& h : group.value().get_object())
                inner.set(std::string(h.key()), textOr(&h.value()));
            p.headers.set(std::string(group.key()), std::move(inner));
        }
    }
    p.timeoutSeconds = clampedSeconds(s, 1, 600, 30);
    return p;
}

// A non-empty literal password wins; only otherwise, and only with an environment map, is the
// trimmed passwordEnv name looked up, an unknown name giving an empty password.
std::string AgentConfig::_password(const json::object& entry, const Environment* env) {
    std::string password = textOr(member(entry, "password"));
    if (!password.empty() || env == nullptr) return password;
    std::string const name(trim(textOr(member(entry, "passwordEnv"))));
    if (name.empty()) return "";
    auto const it = env->find(name);
    return it == env->end() ? "" : it->second;
}

std::string AgentConfig::_under(const std::string& baseDir, const std::string& path) {
    namespace urls = boost::urls;
    // Empty and absolute paths come back unchanged; otherwise, for example, baseDir "/etc/agent"
    // with "../data/" resolves to "/etc/data".
    if (path.empty() || path[0] == '/') return path;

    // Everything outside the path characters is percent-encoded first, so
    // that "?", "#", "%" and spaces stay part of the path, and a leading
    // "./" keeps a first segment with ":" from reading as a scheme.
    static constexpr auto kPathChars = urls::pchars + '/';
    std::string base = absolutePath(baseDir);
    // The trailing slash makes the base a directory: URL resolution replaces the last segment of a
    // base that lacks one.
    if (base.back() != '/') base += '/';
    urls::url const baseUrl("file://" + urls::encode(base, kPathChars));
    urls::url const ref("./" + urls::encode(path, kPathChars));

    urls::url resolved;
    if (auto r = urls::resolve(baseUrl, ref, resolved); !r)
        throw ConfigError("не удалось разрешить путь " + path + ": " + r.error().message());
    // Re-parse: after dot segments were removed, the decoded path of the
    // resolved url may carry stray bytes.
    urls::url_view const view(resolved.buffer());
    std::string out = view.path();
    // The root "/" keeps its slash; any longer result loses a trailing one.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Non-object entries in connections and mounts are skipped, and any mount mode other than exactly
// "rw" becomes "ro". Paths are resolved only when baseDir is given, so a config built from JSON
// alone keeps them as written.
AgentConfig AgentConfig::fromJson(const json::object& j, const Environment* env, const std::optional<std::string>& baseDir) {
    AgentConfig c;
    if (auto const* conns = section(j, "connections")) {
        for (auto const& m : *conns) {
            if (!m.value().is_object()) continue;
            c.connections.set(std::string(m.key()), readProfile(m.value().get_object(), env));
        }
    }
    if (auto const* exec = section(j, "exec")) c.exec = AgentExecPolicy::fromJson(*exec);
    c.key = textOr(member(j, "key"));
    c.cloud = textOr(member(j, "cloud"));
    c.name = textOr(member(j, "name"), "агент");
    c.allowRemoteConnections = switchOn(j, "allowRemoteConnections");
    c.allowBuild = switchOn(j, "allowBuild");
    // Runs after the exec section was read, making a relative cwd relative to the config's
    // directory.
    if (c.exec && c.exec->cwd && baseDir) c.exec->cwd = _under(*baseDir, *c.exec->cwd);
    if (auto const* http = section(j, "http")) c.http = AgentHttpPolicy::fromJson(*http);
    if (auto const* lsp = strictObject(j, "lsp", "lsp")) {
        for (auto const& m : *lsp) {
            // lsp values are taken as text and trimmed; entries that end up empty are dropped.
            std::string line(trim(textOr(&m.value())));
            if (!line.empty()) c.lsp.set(std::string(m.key()), std::move(line));
        }
    }
    if (auto const* mounts = strictList(j, "mounts", "mounts")) {
        for (auto const& item : *mounts) {
            if (!item.is_object()) continue;
            auto const& o = item.get_object();
            AgentMount m;
            m.name = textOr(member(o, "name"));
            m.path = textOr(member(o, "path"));
            if (baseDir) m.path = _under(*baseDir, m.path);
            auto const* mode = member(o, "mode");
            m.mode = mode != nullptr && mode->is_string() && mode->get_string() == "rw" ? "rw" : "ro";
            c.mounts.push_back(std::move(m));
        }
    }
    return c;
}

AgentConfig AgentConfig::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(std::string("не читается: ") + std::strerror(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    // bad() catches a read error after opening; the UTF-8 check comes before parsing so a
    // non-UTF-8 file is reported as such.
    if (in.bad()) throw ConfigError(std::string("не читается: ") + std::strerror(errno));
    std::string const text = std::move(buf).str();
    if (!isValidUtf8(text)) throw ConfigError("не читается: файл не в UTF-8");

    boost::system::error_code ec;
    json::value const v = parseJson(text, ec);
    if (ec) throw ConfigError("не JSON: " + ec.message());
    if (!v.is_object()) throw ConfigError("agent.json: ожидался объект");

    Environment const env = processEnvironment();
    AgentConfig c = fromJson(v.get_object(), &env, directoryOf(absolutePath(path)));
    // configPath is kept as given, so the journal and remote-connection paths derived from it stay
    // relative when it was relative.
    c.configPath = path;
    return c;
}

// An http prefix becomes ws, so an https URL turns into wss, and /ws is appended after trailing
// slashes are removed unless the URL already ends in /ws.
std::string AgentConfig::wsUrl() const {
    std::string url(trim(cloud));
    if (url.starts_with("http")) url = "ws" + url.substr(4);
    if (url.ends_with("/ws")) return url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/ws";
}

// Both side files live in the config's directory; without a configPath there is none.
std::optional<std::string> AgentConfig::execJournalPath() const {
    if (!configPath) return std::nullopt;
    return directoryOf(*configPath) + "/exec.journal.jsonl";
}

std::optional<std::string> AgentConfig::remoteConnectionsPath() const {
    if (!configPath) return std::nullopt;
    return directoryOf(*configPath) + "/connections.remote.json";
}

// Trailing slashes are ignored and repeated separators collapsed: "a/b//" gives "a", "//x" and "/"
// give "/", and "" gives ".".
std::string directoryOf(std::string_view path) {
    auto end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
    auto const slash = path.substr(0, end).rfind('/');
    if (slash == std::string_view::npos) return ".";
    auto stop = slash;
    while (stop > 0 && path[stop - 1] == '/') --stop;
    if (stop == 0) return "/";
    return std::string(path.substr(0, stop));
}

// Entries without '=' are skipped, a value is split at the first '=' so it may itself contain '=',
// and for a repeated name emplace keeps the first one.
Environment processEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view const kv(*e);
        auto const eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

}  // namespace tovrel
