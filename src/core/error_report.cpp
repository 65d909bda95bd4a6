#include "core/error_report.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/traced_error.h"

namespace velomark {
namespace {

constexpr const char* kCauseSeparator =
    "\nThe above exception was the direct cause of the following exception:\n\n";
constexpr const char* kContextSeparator =
    "\nDuring handling of the above exception, another exception occurred:\n\n";

// Nested errors form a chain through exception_ptrs; a runaway chain must not
// take the reporter down with it.
constexpr int kMaxChainDepth = 64;

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

// The name as a reader knows the type: no ABI tags ("[abi:cxx11]") and no
// inline namespaces ("__cxx11::"), which are implementation details.
std::string clean_type_name(std::string name) {
    static const std::regex abi_tag(R"(\[abi:[^\]]*\])");
    static const std::regex inline_namespace(R"(\b(__cxx11|__1|__8)::)");
    name = std::regex_replace(name, abi_tag, "");
    name = std::regex_replace(name, inline_namespace, "");
    // std::throw_with_nested wraps the thrown error in a class of its own.
    const std::string wrapper = "std::_Nested_exception<";
    while (name.compare(0, wrapper.size(), wrapper) == 0 && name.back() == '>')
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

std::string type_name_of(const std::type_info& type) {
    return clean_type_name(demangle(type.name()));
}

// The dynamic type of the exception being handled; call inside a catch.
std::string current_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? type_name_of(*type) : std::string("unknown exception");
}

// A traced error is reported as the type its thrower asked for, not as the
// wrapper that carries the frames. Call inside a catch.
std::string cpp_type_name(const StackTraceCarrier* carrier) {
    return carrier ? type_name_of(carrier->error_type()) : current_type_name();
}

// The error this one was nested around with std::throw_with_nested, or null.
std::exception_ptr nested_cause(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
        return nested.nested_ptr();
    } catch (...) {
    }
    return nullptr;
}

const StackTraceCarrier* trace_carrier(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const StackTraceCarrier& carrier) {
        return &carrier;  // lives as long as the exception object `error` holds
    } catch (...) {
    }
    return nullptr;
}

// The links of the error itself, without the errors it was nested around.
// How many of the outermost frames of `trace` lie above the function that
// caught the error: the frames it shares with the stack of the report's
// builder, which runs inside (or below) that catch. Built on another thread,
// the two stacks share nothing and the whole trace is kept.
std::size_t frames_above_catcher(const boost::stacktrace::stacktrace& trace,
                                 const boost::stacktrace::stacktrace& here) {
    std::size_t shared = 0;
    while (shared < trace.size() && shared < here.size() &&
           trace[trace.size() - 1 - shared].address() == here[here.size() - 1 - shared].address())
        ++shared;
    return shared;
}

std::vector<ErrorLink> own_links(const std::exception_ptr& error, const boost::stacktrace::stacktrace& here) {
    const StackTraceCarrier* carrier = trace_carrier(error);
    std::vector<ErrorLink> links;
    try {
        std::rethrow_exception(error);
    } catch (const PythonError& python) {
        // Converted at the interpreter's edge, with Python's own traceback.
        links = python.chain();
    } catch (const std::exception& cpp) {
        links.push_back(ErrorLink{ErrorLink::From::Start, cpp_type_name(carrier), cpp.what(), ""});
    } catch (...) {
        links.push_back(ErrorLink{ErrorLink::From::Start, cpp_type_name(carrier), "", ""});
    }
    // A Python error that was rethrown traced keeps its Python traceback.
    if (carrier && links.back().stack.empty()) {
        const boost::stacktrace::stacktrace& trace = carrier->trace();
        links.back().stack = format_stack_trace(trace, frames_above_catcher(trace, here));
    }
    return links;
}

std::vector<ErrorLink> chain_of(const std::exception_ptr& error, const boost::stacktrace::stacktrace& here,
                                int depth) {
    std::vector<ErrorLink> links = own_links(error, here);
    const std::exception_ptr cause = nested_cause(error);
    if (!cause || depth >= kMaxChainDepth) return links;
    std::vector<ErrorLink> chain = chain_of(cause, here, depth + 1);
    links.front().from = ErrorLink::From::Cause;
    chain.insert(chain.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
    return chain;
}

std::vector<ErrorLink> chain_of(const std::exception_ptr& error, const boost::stacktrace::stacktrace& here) {
    if (!error) return {ErrorLink{ErrorLink::From::Start, "Unknown error", "", ""}};
    return chain_of(error, here, 0);
}

const char* separator_before(const ErrorLink& link) {
    switch (link.from) {
        case ErrorLink::From::Cause: return kCauseSeparator;
        case ErrorLink::From::Context: return kContextSeparator;
        case ErrorLink::From::Start: break;
    }
    return "";
}

std::string error_line(const ErrorLink& link) {
    std::string line = link.type_name;
    if (!link.message.empty()) line += ": " + link.message;
    return line + "\n";
}

std::string summary_of(const std::vector<ErrorLink>& chain) {
    std::string summary;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0) summary += separator_before(chain[i]);
        summary += error_line(chain[i]);
    }
    return summary;
}

}  // namespace

std::string format_stack_trace(const boost::stacktrace::stacktrace& trace, std::size_t outer_frames_to_drop) {
    if (trace.size() <= outer_frames_to_drop) return "";
    std::string text = "Traceback (most recent call last):\n";
    for (std::size_t i = trace.size() - outer_frames_to_drop; i-- > 0;) {
        // Every captured address is a return address, which may already belong
        // to the next source line (or, after a call that never returns, to the
        // next function): one byte back is the call itself.
        const auto* address = static_cast<const char*>(trace[i].address());
        if (!address) continue;
        const boost::stacktrace::frame call(address - 1);
        // Compiler-made copies ("f() [clone .cold]") are still the function
        // the reader wrote.
        static const std::regex clone_suffix(R"( \[clone [^\]]*\])");
        std::string function = std::regex_replace(call.name(), clone_suffix, "");
        if (function.empty()) function = "<unknown>";
        const std::string file = call.source_file();
        if (!file.empty()) {
            text += "  File \"" + file + "\", line " + std::to_string(call.source_line()) + ", in " + function + "\n";
            continue;
        }
        // No debugging information: name the library the code lives in.
        Dl_info info{};
        const std::string module = dladdr(call.address(), &info) && info.dli_fname ? info.dli_fname : "<unknown>";
        text += "  File \"" + module + "\", in " + function + "\n";
    }
    return text;
}

ErrorReport make_error_report(std::exception_ptr error) {
    // Only the addresses: symbols are looked up for the frames that are printed.
    const boost::stacktrace::stacktrace here;
    const std::vector<ErrorLink> chain = chain_of(error, here);
    ErrorReport report;
    report.error_title = summary_of(chain);
    report.error_message = chain.back().message + "\n\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0) report.error_message += separator_before(chain[i]);
        report.error_message += chain[i].stack;
        report.error_message += error_line(chain[i]);
    }
    return report;
}

std::string error_summary(std::exception_ptr error) {
    // The summary has no frames, so no stack of the caller is needed.
    const boost::stacktrace::stacktrace nothing(0, 0);
    return summary_of(chain_of(error, nothing));
}

}  // namespace velomark
