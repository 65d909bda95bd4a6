#pragma once

#include <functional>
#include <string>

// The embedded CPython interpreter. Everything that touches Python objects or
// the GIL lives in src/python; the rest of the program sees plain C++ values
// and C++ exceptions (core/errors.h) only.
namespace velomark::py {

// Starts the one interpreter of the process on the calling thread (the main
// thread) and then lets go of the GIL on that thread for good. Idempotent.
// The interpreter is never finalized: importing speedtest wraps the process's
// fds 1 and 2 in file objects that close them when they are dropped.
void start_interpreter();

// True once start_interpreter() has run.
bool interpreter_started();

// Imports a module under the GIL on the calling thread and keeps it alive for
// the rest of the process. Failures are thrown converted (PythonImportError for
// a missing module, PythonError otherwise). After a failed import the next
// one looks at the module directories afresh, so that a module installed
// meanwhile is found.
void import_module(const std::string& name);

// Sets or removes an entry of os.environ (which also updates the C
// environment). Python copies the process environment once at start-up, so
// this is the way to change what Python code sees later, e.g. http_proxy.
void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);

// Runs fn with the GIL held on the calling thread and converts any Python
// error escaping it into velomark::PythonError (or a subclass). For code
// that needs Python objects, include "python/gil.h" and use with_gil().
void run_with_gil(const std::function<void()>& fn);

}  // namespace velomark::py
