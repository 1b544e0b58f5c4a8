#pragma once

namespace vf::app {

// The vidforge process: reads the command line and the configuration,
// builds the logger, registers in Consul when enabled, starts the profiling
// and HTTP listeners, the media-controller client and the control API, then
// serves the control API until the process ends. Start-up failures end the
// process (255 for the environment file, 2 for the command line, 1 for the
// rest); the return value is the exit status once serving ends.
int Run(int argc, char** argv);

}  // namespace vf::app
