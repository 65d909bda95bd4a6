#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace velomark {

// One error of a chain, already turned into text, so that it can be carried
// across threads and reported without the runtime that raised it.
struct ErrorLink {
    enum class From {
        Start,    // the oldest error of the chain
        Cause,    // raised from the error before it ("raise ... from ...")
        Context,  // raised while the error before it was being handled
    };
    From from = From::Start;
    std::string type_name;  // e.g. "speedtest.ConfigRetrievalError", "IndexError"
    std::string message;    // may be empty
    // The call frames the error passed through, heading line included, ready to
    // print (each line ends in "\n"); empty when none were captured.
    std::string stack;
};

// An error raised inside the embedded Python interpreter, converted at the
// edge of the interpreter layer. Holds the whole chain, oldest first.
class PythonError : public std::exception {
public:
    explicit PythonError(std::vector<ErrorLink> chain);
    const char* what() const noexcept override { return what_.c_str(); }
    const std::vector<ErrorLink>& chain() const { return chain_; }
    // The error itself: the newest link.
    const ErrorLink& error() const { return chain_.back(); }
    const std::string& type_name() const { return error().type_name; }
    const std::string& message() const { return error().message; }

private:
    std::vector<ErrorLink> chain_;
    std::string what_;
};

// speedtest.ConfigRetrievalError: the client configuration could not be
// downloaded, i.e. there is no connection to the measurement service.
class ConfigRetrievalError : public PythonError {
public:
    using PythonError::PythonError;
};

// A Python import that failed because the module (or something it needs) is
// missing: ImportError and its subclasses.
class PythonImportError : public PythonError {
public:
    using PythonError::PythonError;
};

// A shared library that can't be opened, or that lacks a symbol we need.
class LibraryLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velomark
