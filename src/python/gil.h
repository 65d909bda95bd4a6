#pragma once

// Internal to the interpreter layer (and its tests): the GIL guard, error
// conversion and owned references. Nothing declared here may appear in an
// interface used outside src/python.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "core/errors.h"

namespace velomark::py {

// pybind11 gives its own types hidden visibility; a class with a pybind11
// member has to match, or GCC warns about it.
#define VELOMARK_PY_HIDDEN __attribute__((visibility("hidden")))

// Holds the GIL on the calling thread for its lifetime. Taking it also drops
// the references that other threads released while they could not take it.
class VELOMARK_PY_HIDDEN GilGuard {
public:
    GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    pybind11::gil_scoped_acquire acquire_;
};

// Throws std::logic_error unless start_interpreter() has run: taking the GIL
// of an interpreter that does not exist would crash instead.
void require_interpreter();

// Turns the Python error held by e into the matching C++ error
// (ConfigRetrievalError, PythonImportError or PythonError) holding the whole
// chain, oldest first, each link as Python's traceback module prints it.
// The GIL must be held.
std::exception_ptr convert_error(const pybind11::error_already_set& e);
[[noreturn]] void throw_converted(const pybind11::error_already_set& e);

// Converts whatever pybind11 exception is being handled (a Python error, or
// one of pybind11's own C++ exceptions that stand for a Python exception).
// Call only from a catch block, with the GIL held.
[[noreturn]] void rethrow_converted();

// Runs fn with the GIL held and returns its result; no Python error leaves
// it unconverted. The GIL is released when fn has returned or thrown.
template <typename F>
auto with_gil(F&& fn) -> decltype(fn()) {
    require_interpreter();
    GilGuard guard;
    try {
        return std::forward<F>(fn)();
    } catch (const pybind11::error_already_set&) {
        rethrow_converted();
    } catch (const pybind11::builtin_exception&) {
        rethrow_converted();
    }
}

// A module imported through import_module(), kept alive for good. The GIL
// must be held; imports it first when needed.
pybind11::module_ kept_module(const std::string& name);

// Drops a reference without ever waiting for the GIL: at once when the calling
// thread holds it, otherwise queued until some thread next takes a GilGuard.
void release_reference(PyObject* object) noexcept;

// An owned reference that may be destroyed on any thread, holding the GIL or
// not (see release_reference). Move-only: copying would need the GIL.
class PyRef {
public:
    PyRef() = default;
    // Takes over the reference held by object. The GIL must be held.
    explicit PyRef(pybind11::object object) : ptr_(object.release().ptr()) {}
    PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            release_reference(ptr_);
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { release_reference(ptr_); }

    // A new reference to the object. The GIL must be held.
    pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(ptr_); }
    PyObject* ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

// The number of references queued by release_reference() and not yet dropped.
std::size_t pending_releases();

}  // namespace velomark::py
