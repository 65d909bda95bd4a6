#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "python/clipboard.h"
#include "python/gil.h"
#include "python/interpreter.h"

namespace pyb = pybind11;
namespace py = velomark::py;
using velomark::PythonError;

namespace {

// pyperclip picks its mechanism on the first copy (and reads DISPLAY when it
// is imported); each test starts it afresh so that they do not depend on
// one another's order.
class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        py::load_clipboard_library();
        py::run_with_gil([] {
            pyb::exec(R"PY(
import os, pyperclip
pyperclip.HAS_DISPLAY = os.getenv("DISPLAY", False)
pyperclip.copy, pyperclip.paste = pyperclip.lazy_load_stub_copy, pyperclip.lazy_load_stub_paste
)PY");
        });
    }
    void TearDown() override { SetUp(); }

    // What another program reads from the clipboard. The GTK mechanism serves
    // the selection from this process's main loop (the window's loop in the
    // program), so the events are pumped here while xclip waits for them.
    static std::string read_with_xclip() {
        return py::with_gil([] {
            pyb::dict scope;
            pyb::exec(R"PY(
import subprocess, sys, time
gtk = sys.modules.get("gi.repository.Gtk")
p = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
deadline = time.monotonic() + 30  # only against a hang
while p.poll() is None and time.monotonic() < deadline:
    if gtk is not None:
        while gtk.events_pending():
            gtk.main_iteration_do(False)
    time.sleep(0.002)
if p.poll() is None:
    p.kill()
out, err = p.communicate()
text = out.decode("utf-8")
)PY",
                      scope);
            return scope["text"].cast<std::string>();
        });
    }
};

TEST_F(Clipboard, ACopyReplacesTheClipboardAndAnotherProgramReadsItBack) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    py::SystemPlatform platform;
    platform.copy_to_clipboard("first text");
    const std::string report =
        "Traceback (most recent call last):\n  File \"speedtest.py\", line 1, in <module>\n"
        "speedtest.ConfigRetrievalError: Größe – ✓ \"quoted\"\tand tabbed\n";
    platform.copy_to_clipboard(report);
    EXPECT_EQ(read_with_xclip(), report);
}

TEST_F(Clipboard, ACopyWithNoClipboardMechanismIsAConvertedError) {
    // As when the program was started without a display: pyperclip finds no
    // mechanism and raises on the copy.
    py::run_with_gil([] { pyb::exec("import pyperclip\npyperclip.HAS_DISPLAY = False"); });
    py::SystemPlatform platform;
    try {
        platform.copy_to_clipboard("lost");
        FAIL() << "the copy did not fail";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "pyperclip.PyperclipException");
        EXPECT_NE(e.message().find("could not find a copy/paste mechanism"), std::string::npos) << e.message();
        EXPECT_NE(e.error().stack.find("pyperclip"), std::string::npos) << e.error().stack;
    }
}

TEST(Platform, OsNameIsTheKernelsName) {
    py::SystemPlatform platform;
    const std::string python_says =
        py::with_gil([] { return py::kept_module("platform").attr("system")().cast<std::string>(); });
    EXPECT_EQ(platform.os_name(), python_says);
    EXPECT_EQ(platform.os_name(), "Linux");
}

}  // namespace
