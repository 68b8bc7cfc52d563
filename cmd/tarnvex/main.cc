// tarnvex: the engine's entry point.
#include "cmd/tarnvex/run.h"

int main(int argc, char** argv) { return tarnvex::cmd::Main(argc, argv); }
