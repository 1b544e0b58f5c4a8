#include <unistd.h>

#include "vidforge/app/app.h"

// The service's threads run until the end, so the process ends here without
// unwinding them.
int main(int argc, char** argv) { ::_exit(vf::app::Run(argc, argv)); }
