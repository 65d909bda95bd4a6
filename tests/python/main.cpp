#include <gtest/gtest.h>

#include "python/interpreter.h"

// One interpreter for the whole binary, started on the main thread before any
// test, as the program does.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velomark::py::start_interpreter();
    return RUN_ALL_TESTS();
}
