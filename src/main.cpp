// The program's entry point.
#include "lib.h"

int main() { mossgrove::run(); }
