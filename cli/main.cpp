// tavrel-probe: connects through the same chains as the desktop client, from a shell.
#include "cli/Probe.h"

int main(int argc, char** argv)
{
    return tavrel::probe::Main(argc, argv);
}
