// The error that carries a user-facing refusal. Its text is exactly the
// message: the frame handler sends what() to the cloud unchanged.
#pragma once

#include <exception>
#include <string>

namespace tovrel {

class DataSourceException : public std::exception {
public:
    explicit DataSourceException(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

}  // namespace tovrel
