/*
 * Hands the process arguments to `quillark::run` and returns its exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return quillark::run(argc, argv); }
