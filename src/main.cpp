/*
 * Process entry point: what runAgent() returns becomes the exit status.
 */
#include "core/startup.h"

int main() { return quorrel::runAgent(); }
