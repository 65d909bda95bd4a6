#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app/install_offer.h"

namespace velomark::app {

// One runtime component that is checked at start: how to load it, and the
// offer that answers a load that reports it can't be loaded.
struct CheckedComponent {
    std::function<void()> load;
    const InstallOffer* offer;
};

// Whether an error means "this component can't be loaded" (a missing Python
// module, a shared library that can't be opened or lacks a symbol), as
// opposed to any other failure while it loads.
bool is_load_failure(std::exception_ptr error);

// The start-up sequence: loads each component in order; the first that can't
// be loaded gets its install offer and ends the program; otherwise runs
// `run_main`. Returns the exit status. Errors other than a load failure
// escape to the caller.
int run_startup(const std::vector<CheckedComponent>& components, const std::function<OfferUi()>& offer_ui,
                const std::function<void()>& run_main);

}  // namespace velomark::app
