// pxunpack: decodes the archive named by the first argument (or the default
// path) and writes everything it holds to "out" in the working directory.
#include "pipeline/program.h"

int main(int argc, char** argv) { return px::run_program(argc, argv); }
