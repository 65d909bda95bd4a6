#include "python/interpreter.h"

#include <pybind11/embed.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "python/gil.h"

namespace pyb = pybind11;

namespace velomark::py {

namespace {

// Splits an exception into the links of its chain exactly as
// traceback.format_exception() walks and prints it, so that
// separator + stack + "Type: message\n" over the links, oldest first,
// reproduces Python's own text.
constexpr const char* kChainHelper = R"PY(
import sys
import traceback

def _note_lines(notes):
    lines = []
    if isinstance(notes, (list, tuple)):
        for note in notes:
            try:
                note = str(note)
            except BaseException:
                note = '<note str() failed>'
            lines.extend(note.split('\n'))
    elif notes is not None:
        try:
            lines.append(repr(notes))
        except BaseException:
            lines.append('<__notes__ repr() failed>')
    return lines

def _type_name(exc_type):
    stype = exc_type.__qualname__
    smod = exc_type.__module__
    if smod not in ('__main__', 'builtins'):
        if not isinstance(smod, str):
            smod = '<unknown>'
        stype = smod + '.' + stype
    return stype

def _link(te):
    stack = ''
    if te.stack:
        stack = 'Traceback (most recent call last):\n' + ''.join(te.stack.format())
    stype = _type_name(te.exc_type)
    only = list(te.format_exception_only())
    notes = _note_lines(getattr(te, '__notes__', None))
    # A syntax error prints where it happened before its own line; those
    # lines belong with the stack. Notes come after it; they stay with the
    # message so that nothing Python prints is lost.
    core = only[:len(only) - len(notes)] if notes else only
    final = core[-1] if core else stype + '\n'
    stack += ''.join(core[:-1])
    message = final[len(stype):].rstrip('\n')
    if message.startswith(': '):
        message = message[2:]
    if notes:
        message = '\n'.join([message] + notes)
    return te, stype, message, stack

def describe(exc):
    te = traceback.TracebackException(type(exc), exc, exc.__traceback__, compact=True)
    newest_first = []
    current, relation = te, 0
    while current is not None:
        if current.__cause__ is not None:
            following, next_relation = current.__cause__, 1
        elif current.__context__ is not None and not current.__suppress_context__:
            following, next_relation = current.__context__, 2
        else:
            following, next_relation = None, 0
        newest_first.append((next_relation, current))
        current = following
    links = []
    # Each entry's relation says how that error was raised from the one
    # before it, which is the link's "from".
    for relation, current in reversed(newest_first):
        _, stype, message, stack = _link(current)
        links.append((relation, stype, message, stack))
    speedtest = sys.modules.get('speedtest')
    config_error = getattr(speedtest, 'ConfigRetrievalError', None) if speedtest else None
    is_config = isinstance(config_error, type) and isinstance(exc, config_error)
    return links, is_config, isinstance(exc, ImportError)
)PY";

std::once_flag g_start_once;
std::atomic<bool> g_started{false};

// Objects that live for the rest of the process. They are never released:
// the interpreter is never finalized, and dropping speedtest would close
// stdout and stderr.
std::map<std::string, PyObject*>* g_modules = nullptr;  // guarded by the GIL
PyObject* g_describe = nullptr;

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;  // references waiting for the GIL

void drain_pending() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard<std::mutex> lock(g_pending_mutex);
        pending.swap(g_pending);
    }
    for (PyObject* object : pending) Py_DECREF(object);
}

ErrorLink::From from_code(int code) {
    switch (code) {
        case 1: return ErrorLink::From::Cause;
        case 2: return ErrorLink::From::Context;
        default: return ErrorLink::From::Start;
    }
}

}  // namespace

GilGuard::GilGuard() { drain_pending(); }

void release_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (PyGILState_Check()) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    g_pending.push_back(object);
}

std::size_t pending_releases() {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    return g_pending.size();
}

// Held for the life of the process and never destroyed: destroying either
// would finalize the interpreter or take the GIL back onto the main thread.
pyb::scoped_interpreter* g_interpreter = nullptr;
pyb::gil_scoped_release* g_main_thread_release = nullptr;

void start_interpreter() {
    std::call_once(g_start_once, [] {
        // No signal handlers: Ctrl+C in a terminal should end the program,
        // not raise KeyboardInterrupt in whatever Python code happens to run.
        // Nor the working directory at the front of sys.path, where a stray
        // speedtest.py would shadow the library.
        g_interpreter = new pyb::scoped_interpreter(false, 0, nullptr, false);  // never finalized, see header
        g_modules = new std::map<std::string, PyObject*>();
        {
            pyb::dict scope;
            pyb::exec(kChainHelper, scope);
            g_describe = scope["describe"].cast<pyb::object>().release().ptr();
        }
        g_started = true;
        // The main thread never runs Python again except for short calls that
        // take the GIL themselves, so it lets go of it here for good.
        g_main_thread_release = new pyb::gil_scoped_release();
    });
}

bool interpreter_started() { return g_started; }

void require_interpreter() {
    if (!g_started) throw std::logic_error("the Python interpreter has not been started");
}

std::exception_ptr convert_error(const pyb::error_already_set& e) {
    std::vector<ErrorLink> chain;
    bool is_config = false;
    bool is_import = false;
    try {
        pyb::object value = e.value();
        // Python attaches the traceback to the exception object only when an
        // except clause catches it; an error that left Python for C++ carries
        // its full traceback separately.
        if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
        pyb::tuple described = pyb::reinterpret_borrow<pyb::object>(g_describe)(value);
        for (pyb::handle item : described[0].cast<pyb::list>()) {
            auto link = item.cast<pyb::tuple>();
            chain.push_back(ErrorLink{from_code(link[0].cast<int>()), link[1].cast<std::string>(),
                                      link[2].cast<std::string>(), link[3].cast<std::string>()});
        }
        is_config = described[1].cast<bool>();
        is_import = described[2].cast<bool>();
    } catch (const pyb::error_already_set&) {
        // Describing the error failed (out of memory, a broken exception
        // class): keep what pybind11 itself could say about it.
        chain = {ErrorLink{ErrorLink::From::Start, "Exception", e.what(), ""}};
    } catch (const pyb::builtin_exception&) {
        chain = {ErrorLink{ErrorLink::From::Start, "Exception", e.what(), ""}};
    }
    if (is_config) return std::make_exception_ptr(ConfigRetrievalError(std::move(chain)));
    if (is_import) return std::make_exception_ptr(PythonImportError(std::move(chain)));
    return std::make_exception_ptr(PythonError(std::move(chain)));
}

void throw_converted(const pyb::error_already_set& e) { std::rethrow_exception(convert_error(e)); }

void rethrow_converted() {
    try {
        throw;
    } catch (const pyb::error_already_set& e) {
        throw_converted(e);
    } catch (const pyb::builtin_exception& e) {
        // pybind11's own stand-ins for Python exceptions (a failed cast, a
        // key_error thrown from C++): raise them in Python to convert them
        // like any other.
        e.set_error();
        pyb::error_already_set raised;
        throw_converted(raised);
    }
}

// Set when an import failed: what was missing may be installed before the
// next try, and the import system's directory caches would not show it.
bool g_import_failed = false;  // guarded by the GIL

pyb::module_ kept_module(const std::string& name) {
    auto found = g_modules->find(name);
    if (found != g_modules->end()) return pyb::reinterpret_borrow<pyb::module_>(found->second);
    if (std::exchange(g_import_failed, false)) pyb::module_::import("importlib").attr("invalidate_caches")();
    pyb::module_ module;
    try {
        module = pyb::module_::import(name.c_str());
    } catch (const pyb::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) g_import_failed = true;
        throw;
    }
    // The import may have let another thread in, which may have stored the
    // same module meanwhile.
    auto [it, inserted] = g_modules->emplace(name, module.ptr());
    if (inserted) module.inc_ref();
    return pyb::reinterpret_borrow<pyb::module_>(it->second);
}

void import_module(const std::string& name) {
    with_gil([&] { kept_module(name); });
}

void set_environment_variable(const std::string& name, const std::string& value) {
    with_gil([&] { kept_module("os").attr("environ")[pyb::str(name)] = pyb::str(value); });
}

void unset_environment_variable(const std::string& name) {
    with_gil([&] { kept_module("os").attr("environ").attr("pop")(pyb::str(name), pyb::none()); });
}

void run_with_gil(const std::function<void()>& fn) {
    with_gil([&] { fn(); });
}

}  // namespace velomark::py
