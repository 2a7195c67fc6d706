#include "app/startup.h"

int main() { return quorrel::runAgent(); }
