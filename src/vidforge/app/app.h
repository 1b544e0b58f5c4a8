#pragma once

namespace vf::app {

// The vidforge process: reads the command line and the configuration,
// builds the logger, registers in Consul when enabled, starts the profiling
// and HTTP listeners, the media-controller client, the output manager and
// the control API, then waits for a termination signal. Every exit status
// is decided here: a start-up failure writes its line and returns 255 (the
// environment file), 2 (the command line) or 1 (the rest); a lost HTTP
// listener returns 1 after a fatal entry. -h prints the flags and every
// setting with its default on standard output and returns 0; -version prints
// the version text (after -env) and returns 0, or 1 when there is none.
//
// Signals: the termination set (SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL,
// SIGSYS) is blocked before any thread starts and taken on one thread of its
// own, so a signal sent to the process reaches it however it was sent, and a
// real fault keeps its default action. On the first: the "graceful down"
// entry, deregistration from Consul, every output stopped with its removal
// notice (in parallel, bounded by the controller's deadline plus 1 s), and
// the status 0 returned. A second signal ends the wait for the outputs at
// once; their workers are killed either way. The health service reports
// NOT_SERVING from the first signal on.
//
// Drain (SIGUSR1, or POST "/drain" on the profiling listener): the "vidforge
// drain" entry, health NOT_SERVING, "/ping" 503, new outputs refused with
// UNAVAILABLE; running outputs and every call on them go on. When the last
// one has ended (at once without any): the "vidforge drain done" entry,
// deregistration from Consul, and the status 0. A termination signal during
// the drain runs the shutdown above.
//
// Returns the exit status; main ends the process with it without unwinding
// (the listeners and the outputs' tasks run until then).
int Run(int argc, char** argv);

// Description of a termination signal ("terminated", "interrupt").
const char* SignalDescription(int sig);

}  // namespace vf::app
