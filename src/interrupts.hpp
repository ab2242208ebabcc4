// The signals that end a command-line run early: SIGINT (Ctrl-C), SIGTERM and SIGHUP. Instead of
// ending the process where it stands, leaving a half-written file and a tool still writing it,
// they are taken off the process (on a thread of their own, or when interrupt_signal() asks) and
// the run winds down through its usual failure paths. Command line only: the page servers have
// their own shutdown.
#pragma once

namespace reelcut {

// From here on the first of the three to arrive stops every program this process runs (SIGTERM,
// then SIGKILL after 3 s) and keeps new ones from starting, so the run fails where it stands and
// removes what it was writing; later ones change nothing. Call once, before any thread starts.
void stop_programs_on_interrupt();

// For `wrap`, whose end marker and caption hide must follow whatever happens to its command:
// from here on SIGINT, SIGQUIT, SIGTERM and SIGHUP no longer end this process but are noted, and
// SIGTERM and SIGHUP are passed on to the programs running while passing is on. SIGINT and
// SIGQUIT need no passing: the terminal sends them to the command too. Call once, before any
// thread starts.
void hold_interrupts_for_command();
void pass_terminations(bool on);

// Both leave alone a signal that this process was started with ignored, as a shell does for a
// background job and nohup for SIGHUP.

// The first signal held by either of the above, counting every one that reached this process
// before the call; 0 while none came.
int interrupt_signal();

// "SIGINT", "SIGTERM" or "SIGHUP"; "a signal" for any other.
const char* signal_name(int signal);

} // namespace reelcut
