// The process entry of zarn-selfcheck.
#include "registration.hpp"
#include "runner/process.hpp"

int main(int argc, char** argv) { return zarn_runner::run_main(argc, argv, zarn_package::main); }
