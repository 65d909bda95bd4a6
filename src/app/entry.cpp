#include "app/application.h"

int main(int argc, char** argv) { velomark::app::run_program(argc, argv); }
