// Runs the GUI tests inside a wxApp's event loop, with toolkit asserts turned
// into test failures.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/evtloop.h>

#ifdef VELOMARK_TEST_WITH_INTERPRETER
#include "python/interpreter.h"
#endif

namespace {

void assert_handler(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assert in " << func.utf8_string() << ": " << cond.utf8_string()
                                          << " " << msg.utf8_string();
}

class TestApp : public wxApp {
public:
    bool OnInit() override {
        wxSetAssertHandler(assert_handler);
        return true;
    }
    int OnRun() override {
        wxEventLoopGuarantor loop;
        return RUN_ALL_TESTS();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VELOMARK_TEST_WITH_INTERPRETER
    // As the program does: one interpreter, started on the main thread first.
    velomark::py::start_interpreter();
#endif
    wxApp::SetInstance(new TestApp);
    return wxEntry(argc, argv);
}
