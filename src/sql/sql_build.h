// Writers of SQL literals and quoted identifiers. Binding never sends values
// apart from the statement, so these two functions are what keeps a value
// inside its literal and a name inside its quotes.
//
// dialect "mysql" doubles backslashes as well as quotes, so a literal stays
// closed whether or not the server treats backslash as an escape. Every other
// dialect writes standard SQL strings, which PostgreSQL reads as written only
// with standard_conforming_strings on (the default since 9.1); the client that
// sends the text must make sure of that.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace tovrel {

// null -> NULL, booleans -> 1/0, numbers by formatNum, strings quoted;
// lists and maps as their compact JSON text, quoted.
std::string sqlLiteral(const json::value& value, std::string_view dialect);
void appendSqlLiteral(std::string& out, const json::value& value, std::string_view dialect);

// Quotes exactly one name; "plain" leaves it as it is (for callers that
// have already checked it).
std::string sqlQuoteIdentifier(std::string_view name, std::string_view dialect);
void appendSqlQuoteIdentifier(std::string& out, std::string_view name, std::string_view dialect);

}  // namespace tovrel
