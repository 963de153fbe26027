#include "lib.h"

int main() { mossgrove::run(); }
