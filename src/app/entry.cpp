#include "app/application.h"
#include "app/standard_streams.h"

int main(int argc, char** argv) {
    velomark::app::open_closed_standard_streams();
    velomark::app::run_program(argc, argv);
}
