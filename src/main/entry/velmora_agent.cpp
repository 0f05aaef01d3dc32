/*
 * Hands the arguments to run_main and returns its exit status.
 */
#include "main/main.h"

int main(int argc, char** argv) { return velmora::main::run_main(argc, argv); }
