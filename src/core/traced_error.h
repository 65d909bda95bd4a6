#pragma once

// Throwing C++ errors together with the call stack of the throw point, so that
// the error report can show where a C++ error came from the way a Python
// traceback does. The frames are captured with Boost.Stacktrace and resolved
// (function, file, line) only when a report is built.

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/stacktrace/stacktrace.hpp>

namespace velomark {

// Base of every traced error: the captured frames and the type the thrower
// asked for (the report names that type, not the wrapper that carries it).
class StackTraceCarrier {
public:
    StackTraceCarrier(boost::stacktrace::stacktrace trace, const std::type_info& error_type)
        : trace_(std::move(trace)), error_type_(&error_type) {}
    virtual ~StackTraceCarrier() = default;

    // Innermost frame first, the throw point's caller at index 0.
    const boost::stacktrace::stacktrace& trace() const { return trace_; }
    const std::type_info& error_type() const { return *error_type_; }

private:
    boost::stacktrace::stacktrace trace_;
    const std::type_info* error_type_;
};

// The captured frames of a traced error as a traceback: the heading line, then
// one entry per frame from the outermost call down to the throw point, e.g.
//   Traceback (most recent call last):
//     File "src/app/main.cpp", line 12, in main
// `outer_frames_to_drop` leaves out that many of the outermost frames (those
// above the function that caught the error). Empty when no frame is left.
std::string format_stack_trace(const boost::stacktrace::stacktrace& trace, std::size_t outer_frames_to_drop = 0);

namespace detail {

template <class E>
class TracedError final : public E, public StackTraceCarrier {
public:
    TracedError(E error, boost::stacktrace::stacktrace trace)
        : E(std::move(error)), StackTraceCarrier(std::move(trace), typeid(E)) {}
};

template <class E>
class TracedNestedError final : public E, public std::nested_exception, public StackTraceCarrier {
public:
    TracedNestedError(E error, boost::stacktrace::stacktrace trace)
        : E(std::move(error)), StackTraceCarrier(std::move(trace), typeid(E)) {}
};

template <class E>
void check_traceable() {
    static_assert(std::is_class_v<E> && !std::is_final_v<E>,
                  "a traced error must be a class that can be derived from");
    static_assert(std::is_copy_constructible_v<E> || std::is_move_constructible_v<E>,
                  "a traced error must be copyable or movable");
}

}  // namespace detail

// Throws `error` with the call stack of the caller. The thrown object derives
// from E, so `catch (const E&)` still catches it.
template <class E>
[[noreturn]] __attribute__((noinline)) void throw_traced(E error) {
    detail::check_traceable<E>();
    // Skip this function's own frame: the trace starts at the caller.
    throw detail::TracedError<E>(std::move(error), boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

// Like throw_traced, and, like std::throw_with_nested, keeps the error being
// handled as the cause of the new one. Call it inside a catch handler.
template <class E>
[[noreturn]] __attribute__((noinline)) void throw_traced_with_nested(E error) {
    detail::check_traceable<E>();
    throw detail::TracedNestedError<E>(std::move(error),
                                       boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

}  // namespace velomark
