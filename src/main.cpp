/*
 * Hands the process arguments to velmora::run and returns its result.
 */
#include "app.h"

int main(int argc, char** argv) { return velmora::run(argc, argv); }
