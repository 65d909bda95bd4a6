#pragma once

// Internal to the interpreter layer (and its tests).

#include "core/measurement.h"
#include "python/gil.h"

namespace velomark::py {

// A ServerRecord that is a handle on one of the library's own record dicts.
// Safe to destroy on any thread (the reference is released through
// release_reference, never waiting for the GIL).
class PyServerRecord final : public ServerRecord {
public:
    explicit PyServerRecord(PyRef record) : record_(std::move(record)) {}

    std::string sponsor() const override { return text("sponsor"); }
    std::string name() const override { return text("name"); }
    std::string country() const override { return text("country"); }
    std::string id() const override { return text("id"); }
    std::optional<double> d() const override { return number("d"); }
    std::optional<double> latency() const override { return number("latency"); }

    // The record itself. The GIL must be held.
    pybind11::object object() const { return record_.get(); }

private:
    std::string text(const char* key) const;
    std::optional<double> number(const char* key) const;

    PyRef record_;
};

// A handle on the given record. The GIL must be held.
ServerRecordPtr make_server_record(pybind11::object record);

}  // namespace velomark::py
