// Named parameters in SQL text from the cloud, and their binding.
//
// The scanner walks the text once and knows just enough of the two dialects
// to skip what a reference must never be seen in: strings, quoted names,
// comments, dollar-quoted bodies and casts. Binding then writes every value
// into the text itself (as a literal, a quoted name, a keyword or a decimal
// integer, each checked against the kind of its reference), so what reaches
// the server is plain SQL. Where the scanner's view of the text and the
// server's differ, a value could land inside something the server reads as
// a string or comment; so for "pgsql" the scanner follows PostgreSQL's own
// rules for nested comments, E'' strings and dollar-quote tags.
#pragma once

#include "core/json.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// One reference: kind "value" for :name, or "ident", "dir", "int", "raw"
// for {name:kind}.
struct SqlParamRef {
    std::string kind;
    std::string name;

    bool operator==(const SqlParamRef&) const = default;
};

// A refusal of the scanner or the binding; leaves this room as a
// DataSourceException with the same message (boundQuery).
class SqlParamError : public std::exception {
public:
    explicit SqlParamError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

struct SqlBound {
    std::string sql;
};

using SqlTextFn = std::function<void(std::string_view text)>;
using SqlParamFn = std::function<void(const SqlParamRef& ref, bool assignment)>;

// One pass over sql. onText gets the runs between references (never empty),
// onParam each reference with whether it stands in an assignment list
// (after SET or UPDATE), which decides how a null is bound. Runs and the
// references' own texts put together give sql again.
void _scan(std::string_view sql, std::string_view dialect, const SqlTextFn& onText, const SqlParamFn& onParam);

// The distinct references in order of first appearance; one name used with
// two kinds is refused.
std::vector<SqlParamRef> sqlParamRefs(std::string_view sql, std::string_view dialect);

// The request's "params": null, an object, or the JSON text of an object.
json::object sqlParamsOf(const json::value& value);

using SqlNameSet = std::set<std::string, std::less<>>;

// Binds every reference. Names in `untrusted` came from outside and are
// refused for the "raw" kind, which inserts text as it is.
SqlBound sqlBindParams(std::string_view sql, const json::object& params, std::string_view dialect,
                       const SqlNameSet& untrusted);

// Binds request["query"] with request["params"]; "paramsUntrusted" is true
// (all names) or a list of names.
std::string sqlQueryWithParams(const json::object& request, std::string_view dialect);

// sqlQueryWithParams for the SQL operations: refusals become
// DataSourceException with the same message.
std::string boundQuery(const json::object& request, std::string_view dialect);

}  // namespace tovrel
