/*
 * Hands the command line to quillet::main() and returns its result as the exit status.
 */
#include "client/main.hpp"

int main(int argc, char** argv) { return quillet::main(argc, argv); }
