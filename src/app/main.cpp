/*
 * Hands the command line to runAgent and returns its result as exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return quorrel::runAgent(argc, argv); }
