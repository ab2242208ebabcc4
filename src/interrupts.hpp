// The signals that end a command-line run early: SIGINT (Ctrl-C), SIGTERM and SIGHUP. Instead of
// ending the process where it stands, leaving a half-written file and a tool still writing it,
// they are taken on a thread of their own and the run winds down through its usual failure
// paths. Command line only: the page servers have their own shutdown.
#pragma once

namespace reelcut {

// From here on the first of the three to arrive stops every program this process runs (SIGTERM,
// then SIGKILL after 3 s) and keeps new ones from starting, so the run fails where it stands and
// removes what it was writing; later ones change nothing. Call once, before any thread starts.
void stop_programs_on_interrupt();

// For `wrap`: from here on SIGTERM and SIGHUP are passed on to the programs running while
// passing is on (pass_terminations), and otherwise only noted. Call once, before any thread
// starts.
void catch_terminations();
void pass_terminations(bool on);

// The first signal taken by either of the above; 0 while none came.
int interrupt_signal();

// "SIGINT", "SIGTERM" or "SIGHUP"; "a signal" for any other.
const char* signal_name(int signal);

} // namespace reelcut
