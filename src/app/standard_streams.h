#pragma once

namespace velomark::app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; leaves
// open ones alone. Desktop launchers may start a program with them closed,
// and then the next file or socket opened would become "standard output"
// (the measurement library even refuses to import without one). Call first,
// before anything else opens a file.
void open_closed_standard_streams();

}  // namespace velomark::app
