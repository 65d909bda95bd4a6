/*
 * Tests for the Python embedding layer: converting Python errors into C++ error types, starting
 * the interpreter, imports, environment variables, and the lifetime and accessors of server
 * records. The parameterized ErrorConversion suite runs each source through raise_from, which
 * returns both the converted exception and Python's own formatted traceback. chain_text then
 * rebuilds the report from the converted chain so the two texts can be compared exactly. All tests
 * share one interpreter, and the tests that change sys.path, the working directory or the
 * environment undo the change before they return.
 */
#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "python/gil.h"
#include "python/interpreter.h"
#include "python/server_record.h"
#include "python/test_support.h"

namespace pyb = pybind11;
using velomark::ConfigRetrievalError;
using velomark::ErrorLink;
using velomark::PythonError;
using velomark::PythonImportError;
namespace py = velomark::py;

namespace {

// Gives the line Python prints between two chained exceptions, chosen by how the newer one is
// linked to the older one; the oldest link (Start) gets no separator.
const char* separator(ErrorLink::From from) {
    switch (from) {
        case ErrorLink::From::Cause:
            return "\nThe above exception was the direct cause of the following exception:\n\n";
        case ErrorLink::From::Context:
            return "\nDuring handling of the above exception, another exception occurred:\n\n";
        case ErrorLink::From::Start:
            break;
    }
    return "";
}

// The text that the error report prints for a chain.
std::string chain_text(const std::vector<ErrorLink>& chain) {
    // The chain is oldest first, so the text reads like Python's. For example, the link {Start,
    // stack S, "ValueError", "bad value"} adds S + "ValueError: bad value\n". An empty message
    // prints only "ValueError\n", as Python does for ValueError().
    std::string text;
    for (const ErrorLink& link : chain) {
        text += separator(link.from);
        text += link.stack;
        text += link.message.empty() ? link.type_name + "\n" : link.type_name + ": " + link.message + "\n";
    }
    return text;
}

// Left empty (converted null) when f() returned without raising; the caller's ASSERT_TRUE catches
// that.
struct Raised {
    std::exception_ptr converted;
    std::string python_text;  // "".join(traceback.format_exception(e))
};

// Runs `f()` from the given source, called straight from C++ the way the
// library's entry points are, and returns both the converted error and what
// Python itself prints for that same exception.
Raised raise_from(const std::string& source, const std::string& module_name = "velomark_probe") {
    // Setting __name__ in the scope makes classes defined by the source belong to that module,
    // which decides qualified names such as velomark_probe.Outer.Failure.
    return py::with_gil([&]() -> Raised {
        pyb::dict scope;
        scope["__name__"] = module_name;
        pyb::exec(source, scope);
        // Calling f from C++ means no Python frame above f, so Python's traceback lists only f's
        // own frames, just as the converted stack should.
        try {
            scope["f"]();
        } catch (const pyb::error_already_set& e) {
            // What an `except` clause would have done before printing it.
            if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
            // format_exception follows __cause__, __context__ and __suppress_context__ itself, so
            // this is the exact text the converted chain must reproduce.
            pyb::object lines = py::kept_module("traceback").attr("format_exception")(e.value());
            std::string expected = pyb::str("").attr("join")(lines).cast<std::string>();
            return Raised{py::convert_error(e), expected};
        }
        // ADD_FAILURE records the failure without leaving the lambda, which must still return a
        // value.
        ADD_FAILURE() << "f() did not raise";
        return Raised{};
    });
}

// Rethrows and copies into storage when the exception is an E or derived from it; any other type
// propagates out of the test.
template <typename E>
const E& as(const std::exception_ptr& error, E& storage) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        storage = e;
    }
    return storage;
}

// types and froms are parallel and oldest first; last_message and has_stack describe the newest
// link, which is the one PythonError reports directly.
struct ChainCase {
    const char* name;
    const char* source;
    std::vector<std::string> types;  // oldest first
    std::vector<ErrorLink::From> froms;
    std::string last_message;
    bool has_stack;
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ErrorConversion : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ErrorConversion, KeepsTheChainAsPythonPrintsIt) {
    const ChainCase& c = GetParam();
    Raised raised = raise_from(c.source);
    ASSERT_TRUE(raised.converted);
    // The empty chain is only a placeholder; the catch below overwrites it.
    PythonError error({});
    // The two more specific error types are caught before PythonError, so a case that converts
    // into either of them fails instead of passing.
    try {
        std::rethrow_exception(raised.converted);
    } catch (const ConfigRetrievalError&) {
        FAIL() << "not a configuration error";
    } catch (const PythonImportError&) {
        FAIL() << "not an import error";
    } catch (const PythonError& e) {
        error = e;
    }
    std::vector<std::string> types;
    std::vector<ErrorLink::From> froms;
    for (const ErrorLink& link : error.chain()) {
        types.push_back(link.type_name);
        froms.push_back(link.from);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(froms, c.froms);
    EXPECT_EQ(error.message(), c.last_message);
    EXPECT_EQ(!error.error().stack.empty(), c.has_stack);
    // The main check: the report rebuilt from the converted chain must match Python's own text
    // exactly.
    EXPECT_EQ(chain_text(error.chain()), raised.python_text);
}

using F = ErrorLink::From;

// SuppressedContext: "from None" hides the IndexError, and KeyError's message is the repr of its
// key, hence 'k' in quotes. CauseWinsOverContext: OSError(2, ...) is constructed as
// FileNotFoundError, and the explicit cause replaces the pending IndexError. Notes: added notes
// follow the message, one per line. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Chains, ErrorConversion,
    ::testing::Values(
        ChainCase{"Lone", "def f():\n    raise ValueError('bad value')\n", {"ValueError"}, {F::Start}, "bad value", true},
        ChainCase{"EmptyMessage", "def f():\n    raise ValueError()\n", {"ValueError"}, {F::Start}, "", true},
        ChainCase{"Cause",
                  "def f():\n    try:\n        {}['k']\n    except KeyError as e:\n"
                  "        raise RuntimeError('wrapped') from e\n",
                  {"KeyError", "RuntimeError"}, {F::Start, F::Cause}, "wrapped", true},
        ChainCase{"Context",
                  "def g():\n    return [][1]\n"
                  "def f():\n    try:\n        g()\n    except IndexError:\n        raise LookupError('no luck')\n",
                  {"IndexError", "LookupError"}, {F::Start, F::Context}, "no luck", true},
        ChainCase{"SuppressedContext",
                  "def f():\n    try:\n        [][1]\n    except IndexError:\n        raise KeyError('k') from None\n",
                  {"KeyError"}, {F::Start}, "'k'", true},
        ChainCase{"CauseWinsOverContext",
                  "def f():\n    try:\n        [][1]\n    except IndexError:\n"
                  "        raise TypeError('t') from OSError(2, 'gone')\n",
                  {"FileNotFoundError", "TypeError"}, {F::Start, F::Cause}, "t", true},
        ChainCase{"ThreeLinks",
                  "def f():\n    try:\n        try:\n            1 / 0\n        except ZeroDivisionError as e:\n"
                  "            raise ValueError('v') from e\n    except ValueError:\n"
                  "        raise RuntimeError('r')\n",
                  {"ZeroDivisionError", "ValueError", "RuntimeError"}, {F::Start, F::Cause, F::Context}, "r", true},
        ChainCase{"ModuleQualifiedNestedClass",
                  "class Outer:\n    class Failure(Exception):\n        pass\n"
                  "def f():\n    raise Outer.Failure('inner')\n",
                  {"velomark_probe.Outer.Failure"}, {F::Start}, "inner", true},
        ChainCase{"SyntaxErrorLocation", "def f():\n    compile('x = (1 +', 'snippet.py', 'exec')\n",
                  {"SyntaxError"}, {F::Start}, "'(' was never closed", true},
        ChainCase{"Notes",
                  "def f():\n    e = ValueError('with notes')\n    e.add_note('first note')\n"
                  "    e.add_note('second\\nnote')\n    raise e\n",
                  {"ValueError"}, {F::Start}, "with notes\nfirst note\nsecond\nnote", true}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A class defined in __main__ is printed without a module prefix, as built-in classes are, and the
// converted name must match.
TEST(ErrorConversionNames, MainModuleClassesAreBareLikeBuiltins) {
    Raised raised = raise_from("class Oops(Exception):\n    pass\ndef f():\n    raise Oops('x')\n", "__main__");
    PythonError error({});
    as(raised.converted, error);
    EXPECT_EQ(error.type_name(), "Oops");
    EXPECT_EQ(chain_text(error.chain()), raised.python_text);
}

TEST(ErrorConversionEdge, ErrorRaisedByACFunctionHasNoStack) {
    // Called straight from C++: no Python frame ever saw the error.
    try {
        // int is called from C++ with no Python frame, so the error has no traceback lines and
        // what() is just "Type: message".
        py::with_gil([] { return py::kept_module("builtins").attr("int")("twelve"); });
        FAIL() << "int('twelve') did not raise";
    } catch (const PythonError& e) {
        ASSERT_EQ(e.chain().size(), 1u);
        EXPECT_EQ(e.type_name(), "ValueError");
        EXPECT_EQ(e.message(), "invalid literal for int() with base 10: 'twelve'");
        EXPECT_EQ(e.error().stack, "");
        EXPECT_STREQ(e.what(), "ValueError: invalid literal for int() with base 10: 'twelve'");
    }
}

TEST(ErrorConversionEdge, Pybind11OwnExceptionsAreConvertedToo) {
    try {
        // A failed cast throws pybind11's own C++ exception, not a Python one; it is still
        // expected to arrive as a PythonError named RuntimeError.
        py::with_gil([] { return pyb::str("not a number").cast<int>(); });
        FAIL() << "the cast did not fail";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "RuntimeError");
        EXPECT_NE(e.message().find("Unable to cast"), std::string::npos) << e.message();
    }
}

TEST(ErrorConversionKinds, ImportErrorsAndConfigErrorsKeepTheirCppType) {
    // ModuleNotFoundError is a subclass of ImportError, so a missing module also comes out as
    // PythonImportError.
    EXPECT_THROW(py::import_module("velomark_no_such_module"), PythonImportError);
    try {
        py::import_module("velomark_no_such_module");
    } catch (const PythonImportError& e) {
        EXPECT_EQ(e.type_name(), "ModuleNotFoundError");
        EXPECT_EQ(e.message(), "No module named 'velomark_no_such_module'");
    }
    // An ImportError raised by the module's own code, not a missing module.
    EXPECT_THROW(py::run_with_gil([] { pyb::exec("raise ImportError('half installed')"); }), PythonImportError);

    // Imported first so that speedtest's exception classes exist when the snippets below raise
    // them.
    py::import_module("speedtest");
    try {
        py::run_with_gil([] { pyb::exec("import speedtest\nraise speedtest.ConfigRetrievalError('offline')"); });
        FAIL() << "did not raise";
    } catch (const ConfigRetrievalError& e) {
        EXPECT_EQ(e.type_name(), "speedtest.ConfigRetrievalError");
        EXPECT_EQ(e.message(), "offline");
    }
    // Other errors of the library stay plain PythonErrors.
    try {
        py::run_with_gil([] { pyb::exec("import speedtest\nraise speedtest.SpeedtestConfigError('odd')"); });
        FAIL() << "did not raise";
    } catch (const ConfigRetrievalError&) {
        FAIL() << "a configuration that could be read is no connection failure";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "speedtest.SpeedtestConfigError");
    }
}

// A second start must leave the interpreter running and must not take the GIL back onto the main
// thread.
TEST(Interpreter, StartingTwiceIsHarmlessAndTheMainThreadDoesNotHoldTheGil) {
    py::start_interpreter();
    EXPECT_TRUE(py::interpreter_started());
    EXPECT_FALSE(PyGILState_Check());
    // Another thread can take the GIL while the main thread does nothing.
    velomark::testing::expect_finishes("a worker taking the GIL",
                                       [] { py::run_with_gil([] { pyb::exec("x = 1"); }); });
}

TEST(Interpreter, TheWorkingDirectoryCannotShadowALibrary) {
    char dir_template[] = "/tmp/velomark-shadow-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    { std::ofstream(dir + "/velomark_shadow_probe.py") << "shadowed = True\n"; }
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    EXPECT_THROW(py::import_module("velomark_shadow_probe"), PythonImportError);
    // The working directory is restored before the directory is removed, so the process never sits
    // in a deleted directory.
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);
}

// A module installed after a failed import, into a directory of the search
// path that didn't even exist at the first try (a fresh user site, say): the
// next import finds it, where the import system's own caches would go on
// saying it is missing.
TEST(Interpreter, AModuleInstalledAfterAFailedImportIsFoundAfresh) {
    char dir_template[] = "/tmp/velomark-install-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string site = std::string(dir_template) + "/site";
    // The directory is appended to sys.path before it exists, which is the situation the import
    // caches remember as "not found".
    py::with_gil([&] { py::kept_module("sys").attr("path").attr("append")(site); });
    EXPECT_THROW(py::import_module("velomark_installed_probe"), PythonImportError);

    std::filesystem::create_directory(site);
    { std::ofstream(site + "/velomark_installed_probe.py") << "installed = True\n"; }
    // Asked directly: any import through this layer would already look afresh.
    const bool stale = py::with_gil([] {
        return pyb::module_::import("importlib.util").attr("find_spec")("velomark_installed_probe").is_none();
    });
    // Without this staleness the test would not show the cache problem; the import on the next
    // line is the real check.
    EXPECT_TRUE(stale) << "the import system's own view, before the next import";
    EXPECT_NO_THROW(py::import_module("velomark_installed_probe"));

    py::with_gil([&] { py::kept_module("sys").attr("path").attr("remove")(site); });
    std::filesystem::remove_all(dir_template);
}

TEST(Interpreter, EnvironmentChangesReachPythonAndTheProcess) {
    // The variable must reach both os.environ and the C environment, which the next checks read
    // separately.
    py::set_environment_variable("VELOMARK_PROBE_VARIABLE", "on");
    std::string seen = py::with_gil([] {
        return py::kept_module("os").attr("environ").attr("get")("VELOMARK_PROBE_VARIABLE", "").cast<std::string>();
    });
    EXPECT_EQ(seen, "on");
    ASSERT_NE(getenv("VELOMARK_PROBE_VARIABLE"), nullptr);
    EXPECT_STREQ(getenv("VELOMARK_PROBE_VARIABLE"), "on");
    py::unset_environment_variable("VELOMARK_PROBE_VARIABLE");
    EXPECT_EQ(getenv("VELOMARK_PROBE_VARIABLE"), nullptr);
    py::unset_environment_variable("VELOMARK_PROBE_VARIABLE");  // absent: no error
}

// A record dropped on a thread without the GIL (the GUI thread closing the
// window while a worker runs Python) must neither wait for the GIL nor leak.
TEST(ServerRecordLifetime, DroppingWithoutTheGilNeverWaitsAndIsReleasedLater) {
    // sys.getrefcount counts its own argument too, but only differences between readings are
    // compared, so that offset cancels out.
    auto refcount = [] {
        return py::with_gil([] {
            pyb::exec("import sys\n_probe_count = sys.getrefcount(_probe_record)", pyb::globals());
            return pyb::globals()["_probe_count"].cast<long>();
        });
    };
    py::run_with_gil([] { pyb::exec("_probe_record = {'id': '7', 'sponsor': 'S'}", pyb::globals()); });
    const long before = refcount();
    velomark::ServerRecordPtr record = py::with_gil([] { return py::make_server_record(pyb::globals()["_probe_record"]); });
    // The record holds exactly one extra reference to the dict.
    EXPECT_EQ(refcount(), before + 1);

    std::promise<void> holding, let_go;
    // The holder takes the GIL and keeps it until let_go, so reset() below runs while the GIL
    // cannot be had.
    std::thread holder([&] {
        py::run_with_gil([&] {
            holding.set_value();
            let_go.get_future().wait();  // keeps the GIL all along
        });
    });
    // Waiting here guarantees the holder already has the GIL before the record is dropped.
    holding.get_future().wait();
    velomark::testing::expect_finishes("dropping a record while another thread holds the GIL",
                                       [&] { record.reset(); });
    // The release was queued rather than performed, since performing it would have needed the GIL.
    EXPECT_EQ(py::pending_releases(), 1u);
    let_go.set_value();
    holder.join();

    EXPECT_EQ(refcount(), before);  // the next GIL taker dropped it
    // Checked after refcount(), which has taken the GIL at least once since the holder let go.
    EXPECT_EQ(py::pending_releases(), 0u);
}

TEST(ServerRecordAccess, TextsNumbersAndMissingKeys) {
    velomark::ServerRecordPtr record = py::with_gil([] {
        pyb::dict d;
        d["sponsor"] = "Acme";
        d["name"] = "Town";
        d["id"] = 42;  // not a str: reported as its text
        d["d"] = 12.5;
        return py::make_server_record(d);
    });
    EXPECT_EQ(record->sponsor(), "Acme");
    EXPECT_EQ(record->name(), "Town");
    EXPECT_EQ(record->id(), "42");
    EXPECT_EQ(record->d(), 12.5);
    // A missing latency comes back as nullopt, while a missing country raises KeyError below; the
    // two accessors treat absence differently.
    EXPECT_EQ(record->latency(), std::nullopt);
    try {
        record->country();
        FAIL() << "country() of a record without one did not throw";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "KeyError");
        // str(KeyError) is the repr of the key, hence the quotes.
        EXPECT_EQ(e.message(), "'country'");
    }
}

}  // namespace
