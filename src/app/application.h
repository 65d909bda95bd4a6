#pragma once

#include "window/window_core.h"

namespace velomark::app {

inline constexpr const char* kWindowTitle = "Velomark, by Orvandel (v0.4, Under the development)";

// Creates the application object and the main window, shows it and runs the
// event loop until the window has been closed.
void main(int argc, char** argv, const Services& services);

// The whole program: the start-up sequence, main(), and the end of the
// process. Returns only through exit.
[[noreturn]] void run_program(int argc, char** argv);

}  // namespace velomark::app
