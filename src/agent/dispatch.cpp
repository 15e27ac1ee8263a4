// The rpc dispatcher: picks the operation by "op", reads its arguments from
// the frame by fixed rules and calls it. Whatever the operation throws goes
// back to _handle unchanged.
#include "agent/runtime.h"

#include "core/errors.h"
#include "core/text.h"

#include <stdexcept>

namespace tovrel {

namespace {

const json::value* arg(const json::object& frame, std::string_view key) { return frame.if_contains(key); }

std::string text(const json::object& frame, std::string_view key) { return textOr(arg(frame, key)); }

std::int64_t number(const json::object& frame, std::string_view key, std::int64_t fallback) {
    auto const n = truncatedInt(arg(frame, key));
    return n ? *n : fallback;
}

// A list argument must be an array, null or absent; other types fail the
// request before the operation starts.
std::vector<std::string> textList(const json::object& frame, std::string_view key) {
    std::vector<std::string> out;
    auto const* v = arg(frame, key);
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array())
        throw std::invalid_argument("«" + std::string(key) + "»: ожидался список, а не " + jsonTypeName(*v));
    for (auto const& item : v->get_array()) out.push_back(textOf(item));
    return out;
}

}  // namespace

asio::awaitable<json::value> AgentRuntime::_rpc(const json::object& frame) {
    auto const* opValue = arg(frame, "op");
    std::string const op = opValue ? textOf(*opValue) : "null";

    if (op == "ls") co_return co_await _ls(text(frame, "mount"), text(frame, "path"));
    if (op == "read") co_return co_await _read(text(frame, "mount"), text(frame, "path"));
    if (op == "hash") co_return co_await _hash(text(frame, "mount"), text(frame, "path"));
    if (op == "write")
        co_return co_await _write(text(frame, "mount"), text(frame, "path"), text(frame, "b64"));
    if (op == "code.texts")
        co_return co_await _texts(text(frame, "mount"), text(frame, "path"), textList(frame, "ext"),
                                  number(frame, "maxFiles", 500));
    if (op == "job.list") {
        json::array keys;
        for (auto const& [key, job] : jobs) keys.emplace_back(key);
        co_return json::object{{"jobs", std::move(keys)}};
    }
    throw DataSourceException("агент не умеет «" + op + "»");
}

}  // namespace tovrel
