#pragma once

#include <exception>
#include <string>

namespace velomark {

// The two texts built from one caught error: the summary shown in the error
// dialog and the full report that can be copied to the clipboard.
struct ErrorReport {
    std::string error_title;    // one error line per error of the chain, oldest first
    std::string error_message;  // message, "\n\n", the complete stack trace
};

// Works for PythonError (its chain and traceback as converted), C++ errors
// nested with std::throw_with_nested (a cause link) and plain C++ errors.
ErrorReport make_error_report(std::exception_ptr error);

// Only the summary, as the install offers at start-up show it.
std::string error_summary(std::exception_ptr error);

}  // namespace velomark
