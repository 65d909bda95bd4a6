#include "app/startup.h"

#include "core/errors.h"

namespace velomark::app {

bool is_load_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PythonImportError&) {
        return true;
    } catch (const LibraryLoadError&) {
        return true;
    } catch (...) {
        return false;
    }
}

int run_startup(const std::vector<CheckedComponent>& components, const std::function<OfferUi()>& offer_ui,
                const std::function<void()>& run_main) {
    for (const CheckedComponent& component : components) {
        try {
            component.load();
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (!is_load_failure(failure)) throw;
            // After an installation the same load, tried again, tells
            // whether it worked.
            return make_install_offer(*component.offer, failure, component.load, offer_ui());
        }
    }
    run_main();
    return 0;
}

}  // namespace velomark::app
