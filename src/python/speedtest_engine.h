#pragma once

#include <memory>

#include "core/measurement.h"

namespace velomark::py {

// The measurement engine over speedtest-cli's Speedtest class, used with the
// library's defaults. Imports speedtest first (throws PythonImportError when
// it is missing). Every call takes the GIL only for its own duration on the
// calling thread; every Python error is thrown converted.
std::shared_ptr<MeasurementEngine> make_speedtest_engine();

}  // namespace velomark::py

namespace velomark {
using py::make_speedtest_engine;
}  // namespace velomark
