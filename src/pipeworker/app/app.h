#pragma once

namespace vf::pipeworker_app {

// The worker program: parses the command line, sets the memory limit and
// the OOM score before any media code runs, builds the logger, confines the
// process (no new privileges, the system-call filter) once GStreamer is
// initialised, and runs the worker. Every end of the process is an immediate
// exit from here, from the allocation guard (memory_limit.h) or from one of
// the worker's tasks; see the exit statuses in pipeworker.h and
// tools/workerproto/exit_status.h.
int Run(int argc, char** argv);

}  // namespace vf::pipeworker_app
