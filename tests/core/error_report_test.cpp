/*
 * Checks that make_error_report and error_summary turn a caught exception_ptr into a
 * one-line-per-error title and a full message laid out like a Python traceback. A table of
 * throwers covers lone C++ errors, PythonError chains linked by Start, Cause and Context,
 * std::throw_with_nested wrappers in both directions, standard errors whose what() is composed,
 * and thrown values that are no std::exception. Each row is run through caught(), reported, and
 * compared with the expected title, message and dialog text. Further tests cover a null pointer
 * and errors thrown through throw_traced, whose captured stack must show frames naming this source
 * file and the recorded throw lines, read from g_throw_line right after each throw.
 */
#include "core/error_report.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/traced_error.h"

namespace velomark_test {

// Thrown by code that does not derive its errors from std::exception.
struct NotAnException {
    // The expected reports show only the demangled type name, so this value never appears in them.
    int code = 7;
};

}  // namespace velomark_test

namespace {

using velomark::ErrorLink;
using velomark::ErrorReport;
using velomark::make_error_report;
using velomark::PythonError;
using From = ErrorLink::From;

// Separator between a link and the error raised from it; From::Cause links and every
// std::throw_with_nested wrapper in the table use it.
const std::string kCause = "\nThe above exception was the direct cause of the following exception:\n\n";
// Separator used for From::Context links, where the later error was raised while the earlier one
// was being handled.
const std::string kContext = "\nDuring handling of the above exception, another exception occurred:\n\n";

// Runs thrower and returns whatever it threw, of any type; if nothing is thrown the test is marked
// failed and a null pointer comes back, which make_error_report reports as "Unknown error".
std::exception_ptr caught(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
}

// The dialog embeds error_title alone, so it never shows a stack; the table checks that the title
// still carries the whole chain, e.g. both errors and kContext for best_server_failure.
std::string dialog_message(const ErrorReport& report) {
    return "A runtime error occurred.\nDescription:\n" + report.error_title +
           "\nWould you like to copy the traceback to the clipboard?";
}

// Stack texts as the interpreter layer hands them over, in Python's format.
const std::string kIndexStack =
    "Traceback (most recent call last):\n"
    "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1485, in get_best_server\n"
    "    fastest = sorted(results.keys())[0]\n"
    "              ~~~~~~~~~~~~~~~~~~~~~~^^^\n";
const std::string kBestServerStack =
    "Traceback (most recent call last):\n"
    "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1487, in get_best_server\n"
    "    raise SpeedtestBestServerFailure('Unable to connect to servers to '\n";
// Each stack text ends with a newline, so the report can append the "type: message" line directly
// after it.
const std::string kRefusedStack =
    "Traceback (most recent call last):\n"
    "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1123, in get_config\n"
    "    uh, e = catch_request(request, opener=self._opener)\n"
    "            ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
const std::string kConfigStack =
    "Traceback (most recent call last):\n"
    "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1127, in get_config\n"
    "    raise ConfigRetrievalError(e)\n";

// Two links ordered from the first raised (From::Start) to the outermost; the second was raised
// while handling the IndexError, so the report joins them with kContext.
PythonError best_server_failure() {
    return PythonError({
        {From::Start, "IndexError", "list index out of range", kIndexStack},
        {From::Context, "speedtest.SpeedtestBestServerFailure", "Unable to connect to servers to test latency.",
         kBestServerStack},
    });
}

// Same shape as best_server_failure but linked by From::Cause, and typed as ConfigRetrievalError
// so tests can catch it as that C++ type.
velomark::ConfigRetrievalError config_retrieval_error() {
    return velomark::ConfigRetrievalError({
        {From::Start, "ConnectionRefusedError", "[Errno 111] Connection refused", kRefusedStack},
        {From::Cause, "speedtest.ConfigRetrievalError", "[Errno 111] Connection refused", kConfigStack},
    });
}

// One table row: name labels failures through SCOPED_TRACE, title is the expected error_title and
// error_summary, message the expected error_message, dialog the expected dialog_message text.
struct ReportCase {
    const char* name;
    std::function<void()> thrower;
    std::string title;
    std::string message;
    std::string dialog;
};

// Message layout the rows expect: the outermost error's own message, a blank line, then every link
// from innermost to outermost as its stack, if any, followed by "type: message", joined by kCause
// or kContext. Titles keep only the "type: message" lines and separators; an empty message leaves
// the bare type name with no colon.
std::vector<ReportCase> report_cases() {
    return {
        {"lone C++ error",
         [] { throw velomark::LibraryLoadError("libspeechd.so.2: cannot open shared object file"); },
         "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n",
         "libspeechd.so.2: cannot open shared object file\n\n"
         "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n",
         "A runtime error occurred.\nDescription:\n"
         "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"lone Python error with its traceback",
         [] {
             // A single Start link: the message ends with the stack and then "KeyError:
             // 'threads'", while the title has the error line only.
             throw PythonError({{From::Start, "KeyError", "'threads'",
                                 "Traceback (most recent call last):\n"
                                 "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1268, in get_servers\n"
                                 "    self.config['threads']['download']),\n"}});
         },
         "KeyError: 'threads'\n",
         "'threads'\n\n"
         "Traceback (most recent call last):\n"
         "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1268, in get_servers\n"
         "    self.config['threads']['download']),\n"
         "KeyError: 'threads'\n",
         "A runtime error occurred.\nDescription:\nKeyError: 'threads'\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"Python error with an empty message",
         [] {
             // Empty message: the title is just "StopIteration" and the message's first line is
             // empty, which gives the two leading newlines.
             throw PythonError({{From::Start, "StopIteration", "",
                                 "Traceback (most recent call last):\n"
                                 "  File \"<string>\", line 1, in <module>\n"}});
         },
         "StopIteration\n",
         "\n\nTraceback (most recent call last):\n"
         "  File \"<string>\", line 1, in <module>\n"
         "StopIteration\n",
         "A runtime error occurred.\nDescription:\nStopIteration\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"Python error raised while handling another",
         [] { throw best_server_failure(); },
         "IndexError: list index out of range\n" + kContext +
             "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n",
         "Unable to connect to servers to test latency.\n\n" + kIndexStack + "IndexError: list index out of range\n" +
             kContext + kBestServerStack +
             "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n",
         "A runtime error occurred.\nDescription:\n"
         "IndexError: list index out of range\n"
         "\nDuring handling of the above exception, another exception occurred:\n\n"
         "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"Python error raised from another",
         [] { throw config_retrieval_error(); },
         "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause +
             "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n",
         "[Errno 111] Connection refused\n\n" + kRefusedStack +
             "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause + kConfigStack +
             "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n",
         "A runtime error occurred.\nDescription:\n"
         "ConnectionRefusedError: [Errno 111] Connection refused\n"
         "\nThe above exception was the direct cause of the following exception:\n\n"
         "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"C++ error nested around a C++ error",
         [] {
             try {
                 throw std::runtime_error("no reply from the server list");
             } catch (...) {
                 // The wrapper carries the inner error; the report lists the inner one first and
                 // joins them with kCause, and plain C++ errors bring no stack lines.
                 std::throw_with_nested(std::runtime_error("server list fetch failed"));
             }
         },
         "std::runtime_error: no reply from the server list\n" + kCause +
             "std::runtime_error: server list fetch failed\n",
         "server list fetch failed\n\nstd::runtime_error: no reply from the server list\n" + kCause +
             "std::runtime_error: server list fetch failed\n",
         "A runtime error occurred.\nDescription:\n"
         "std::runtime_error: no reply from the server list\n"
         "\nThe above exception was the direct cause of the following exception:\n\n"
         "std::runtime_error: server list fetch failed\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"C++ error nested around a Python chain",
         [] {
             try {
                 throw best_server_failure();
             } catch (...) {
                 // Wrapping a whole Python chain appends the C++ wrapper after the chain's last
                 // link with kCause, while the chain keeps its own kContext separator inside.
                 std::throw_with_nested(std::runtime_error("speed test failed"));
             }
         },
         "IndexError: list index out of range\n" + kContext +
             "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n" + kCause +
             "std::runtime_error: speed test failed\n",
         "speed test failed\n\n" + kIndexStack + "IndexError: list index out of range\n" + kContext +
             kBestServerStack +
             "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n" + kCause +
             "std::runtime_error: speed test failed\n",
         "A runtime error occurred.\nDescription:\n"
         "IndexError: list index out of range\n"
         "\nDuring handling of the above exception, another exception occurred:\n\n"
         "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n"
         "\nThe above exception was the direct cause of the following exception:\n\n"
         "std::runtime_error: speed test failed\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"Python chain nested around a C++ error, twice",
         [] {
             try {
                 try {
                     throw std::out_of_range("vector::at");
                 } catch (...) {
                     // Here a PythonError-derived type is the wrapper, so out_of_range comes
                     // first, followed by the chain's Start link with kCause.
                     std::throw_with_nested(config_retrieval_error());
                 }
             } catch (...) {
                 // A third level: the report flattens every nesting level into one sequence,
                 // innermost first, and opens the message with the outermost what(), "worker gave
                 // up".
                 std::throw_with_nested(std::logic_error("worker gave up"));
             }
         },
         "std::out_of_range: vector::at\n" + kCause +
             "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause +
             "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n" + kCause +
             "std::logic_error: worker gave up\n",
         "worker gave up\n\nstd::out_of_range: vector::at\n" + kCause + kRefusedStack +
             "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause + kConfigStack +
             "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n" + kCause +
             "std::logic_error: worker gave up\n",
         "A runtime error occurred.\nDescription:\n"
         "std::out_of_range: vector::at\n" + kCause +
             "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause +
             "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n" + kCause +
             "std::logic_error: worker gave up\n"
             "\nWould you like to copy the traceback to the clipboard?"},

        {"std::system_error",
         [] {
             // The expected texts include the error code's description after the given message, as
             // what() composes it, and the report takes what() unchanged.
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                     "cannot start the test worker");
         },
         "std::system_error: cannot start the test worker: Resource temporarily unavailable\n",
         "cannot start the test worker: Resource temporarily unavailable\n\n"
         "std::system_error: cannot start the test worker: Resource temporarily unavailable\n",
         "A runtime error occurred.\nDescription:\n"
         "std::system_error: cannot start the test worker: Resource temporarily unavailable\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        // Its mangled name carries an ABI tag ("failure[abi:cxx11]").
        {"std::ios_base::failure",
         [] { throw std::ios_base::failure("cannot read the settings"); },
         "std::ios_base::failure: cannot read the settings: iostream error\n",
         "cannot read the settings: iostream error\n\n"
         "std::ios_base::failure: cannot read the settings: iostream error\n",
         "A runtime error occurred.\nDescription:\n"
         "std::ios_base::failure: cannot read the settings: iostream error\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"error that is no std::exception",
         [] { throw velomark_test::NotAnException{}; },
         "velomark_test::NotAnException\n",
         "\n\nvelomark_test::NotAnException\n",
         "A runtime error occurred.\nDescription:\nvelomark_test::NotAnException\n"
         "\nWould you like to copy the traceback to the clipboard?"},

        {"thrown int", [] { throw 42; }, "int\n", "\n\nint\n",
         "A runtime error occurred.\nDescription:\nint\n"
         "\nWould you like to copy the traceback to the clipboard?"},
    };
}

// Every row's thrower runs fresh through caught(), and error_summary must return exactly the
// report's title for each row.
TEST(ErrorReport, TableOfErrors) {
    for (const ReportCase& c : report_cases()) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr error = caught(c.thrower);
        const ErrorReport report = make_error_report(error);
        EXPECT_EQ(report.error_title, c.title);
        EXPECT_EQ(report.error_message, c.message);
        EXPECT_EQ(velomark::error_summary(error), c.title);
        EXPECT_EQ(dialog_message(report), c.dialog);
    }
}

// A null exception_ptr yields "Unknown error" as the title, and the message opens with an empty
// line like other message-less errors.
TEST(ErrorReport, NullErrorGivesAReportInsteadOfACrash) {
    const ErrorReport report = make_error_report(nullptr);
    EXPECT_EQ(report.error_title, "Unknown error\n");
    EXPECT_EQ(report.error_message, "\n\nUnknown error\n");
    EXPECT_EQ(velomark::error_summary(nullptr), "Unknown error\n");
}

// ---- C++ errors thrown with their call stack ----

// Set by the throwing functions below to the line of their throw.
int g_throw_line = 0;

// noinline keeps this function as its own frame so the reported stack can name it; g_throw_line is
// set one line above so it holds the line of the throw_traced call.
__attribute__((noinline)) void load_speech_library() {
    g_throw_line = __LINE__ + 1;
    velomark::throw_traced(velomark::LibraryLoadError("libspeechd.so.2: cannot open shared object file"));
}

// Catches the traced LibraryLoadError and throws a traced runtime_error nesting it, so each level
// carries its own stack; g_throw_line ends at the outer throw.
__attribute__((noinline)) void open_speech_connection() {
    try {
        load_speech_library();
    } catch (...) {
        g_throw_line = __LINE__ + 1;
        velomark::throw_traced_with_nested(std::runtime_error("speech is not available"));
    }
}

// getline drops a trailing newline without adding an empty last entry but keeps empty lines in the
// middle, e.g. "a\n\nb\n" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Builds one frame in the Python layout with __FILE__ as the path, so the checks hold only if the
// resolved stack reports the same path the compiler saw.
std::string frame_line(const std::string& function, int line) {
    return std::string("  File \"") + __FILE__ + "\", line " + std::to_string(line) + ", in " + function;
}

// The stack must start at the function that catches, not at main, and end at the throw, with
// throw_traced's own frames left out.
TEST(TracedErrorReport, StackRunsFromTheCatchingFunctionDownToTheThrow) {
    std::exception_ptr error;
    int call_line = 0;
    try {
        // Set one line above the call so it holds the call's own line, which is what the catching
        // frame reports.
        call_line = __LINE__ + 1;
        load_speech_library();
    } catch (const velomark::LibraryLoadError&) {  // still catchable as what was thrown
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    const int throw_line = g_throw_line;
    const ErrorReport report = make_error_report(error);

    const std::string error_line = "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file";
    EXPECT_EQ(report.error_title, error_line + "\n");
    const std::vector<std::string> lines = lines_of(report.error_message);
    // Six lines: message, blank, header, the two frames, and the error line; any extra frame from
    // the test framework or main would change this count.
    ASSERT_EQ(lines.size(), 6u) << report.error_message;
    EXPECT_EQ(lines[0], "libspeechd.so.2: cannot open shared object file");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Traceback (most recent call last):");
    // The frame name is the fully qualified, demangled name of the test body, including the
    // anonymous namespace.
    EXPECT_EQ(lines[3], frame_line("(anonymous namespace)::TracedErrorReport_"
                                   "StackRunsFromTheCatchingFunctionDownToTheThrow_Test::TestBody()",
                                   call_line));
    EXPECT_EQ(lines[4], frame_line("(anonymous namespace)::load_speech_library()", throw_line));
    EXPECT_EQ(lines[5], error_line);
}

// Trimming depends on the thread that builds the report: here frames shared with the current stack
// are cut, while a thread sharing none keeps every frame down to main.
TEST(TracedErrorReport, BuiltOnAnotherThreadKeepsTheWholeStack) {
    const std::exception_ptr error = caught(load_speech_library);
    const int throw_line = g_throw_line;
    ErrorReport here = make_error_report(error);
    ErrorReport elsewhere;
    // The lambda captures by reference, and join() completes before elsewhere is read.
    std::thread([&] { elsewhere = make_error_report(error); }).join();

    // That thread's stack shares no frame with the throw, so nothing is cut,
    // down to the program's entry.
    EXPECT_GT(lines_of(elsewhere.error_message).size(), lines_of(here.error_message).size());
    EXPECT_TRUE(contains(elsewhere.error_message, "in main\n")) << elsewhere.error_message;
    EXPECT_FALSE(contains(here.error_message, "in main\n")) << here.error_message;
    for (const ErrorReport* report : {&here, &elsewhere}) {
        EXPECT_TRUE(contains(report->error_message,
                             frame_line("(anonymous namespace)::load_speech_library()", throw_line) +
                                 "\nvelomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n"))
            << report->error_message;
        // throw_traced's own frame must be absent from both reports.
        EXPECT_FALSE(contains(report->error_message, "throw_traced")) << report->error_message;
    }
}

// The message is split at kCause into the inner part, opened by the wrapper's what() and holding
// the inner stack through open_speech_connection to load_speech_library, and the outer part with
// the wrapper's own stack only.
TEST(TracedErrorReport, NestedTracedErrorsEachCarryTheirOwnStack) {
    const std::exception_ptr error = caught(open_speech_connection);
    const int outer_throw_line = g_throw_line;
    const ErrorReport report = make_error_report(error);

    EXPECT_EQ(report.error_title,
              "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n" + kCause +
                  "std::runtime_error: speech is not available\n");
    const std::string& message = report.error_message;
    // Only one link exists here, so the first kCause divides the two errors.
    const auto cause = message.find(kCause);
    ASSERT_NE(cause, std::string::npos) << message;
    const std::string inner = message.substr(0, cause);
    const std::string outer = message.substr(cause + kCause.size());
    // rfind with position 0 only matches at the start, so this tests that inner begins with that
    // text.
    EXPECT_EQ(inner.rfind("speech is not available\n\nTraceback (most recent call last):\n", 0), 0u) << message;
    EXPECT_TRUE(contains(inner, "in (anonymous namespace)::open_speech_connection()\n")) << message;
    EXPECT_TRUE(contains(inner, "in (anonymous namespace)::load_speech_library()\n"
                                "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n"))
        << message;
    EXPECT_EQ(outer.rfind("Traceback (most recent call last):\n", 0), 0u) << message;
    // The outer stack must end at open_speech_connection's own throw, with no frame below it.
    EXPECT_FALSE(contains(outer, "load_speech_library")) << message;
    EXPECT_TRUE(contains(outer, frame_line("(anonymous namespace)::open_speech_connection()", outer_throw_line) +
                                    "\nstd::runtime_error: speech is not available\n"))
        << message;
}

// throw_traced must keep the thrown dynamic type, so the error is still catchable as
// ConfigRetrievalError.
TEST(TracedErrorReport, PythonErrorThrownTracedKeepsItsPythonTraceback) {
    const std::exception_ptr error = caught([] { velomark::throw_traced(config_retrieval_error()); });
    try {
        std::rethrow_exception(error);
    } catch (const velomark::ConfigRetrievalError&) {
        SUCCEED();
    } catch (...) {
        ADD_FAILURE() << "no longer a ConfigRetrievalError";
    }
    const ErrorReport report = make_error_report(error);
    // The message matches the untraced config_retrieval_error report exactly, so a PythonError
    // thrown traced gains no C++ frames.
    EXPECT_EQ(report.error_message, "[Errno 111] Connection refused\n\n" + kRefusedStack +
                                        "ConnectionRefusedError: [Errno 111] Connection refused\n" + kCause +
                                        kConfigStack + "speedtest.ConfigRetrievalError: [Errno 111] Connection refused\n");
}

}  // namespace
