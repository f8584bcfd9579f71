// halvorn: the launcher window. No command-line options are read.
#include "app/startup.h"

int main() { return hv::RunLauncher(); }
