// halvorn-publish: deployment tool. Commands register themselves (see command_table.h).
#include "../common/command_table.h"

int main(int argc, char** argv) { return hv::tool::Dispatch("halvorn-publish", argc, argv); }
