// The signals that end a command-line run early: SIGINT (Ctrl-C), SIGQUIT (Ctrl-\), SIGTERM and
// SIGHUP. Instead of ending the process where it stands, leaving a half-written file and a tool
// still writing it, they are taken off the process (on a thread of their own, or when
// interrupt_signal() asks) and the run winds down through its usual failure paths. Command line
// only: the page servers have their own shutdown.
//
// Both set-ups leave alone a signal that this process was started with ignored, as a shell does
// for a background job and nohup for SIGHUP. Each is called once, before any thread starts.
#pragma once

namespace reelcut {

// From here on the first of the four to arrive stops every program this process runs (SIGTERM,
// then SIGKILL after 3 s) and keeps new ones from starting, so the run fails where it stands and
// removes what it was writing; later ones change nothing.
void stop_programs_on_interrupt();

// For `wrap`, whose end marker and caption hide must follow whatever happens to its command: from
// here on the four no longer end this process but are noted, and while passing is on they are
// passed on to the command: SIGTERM and SIGHUP always, SIGINT and SIGQUIT when another process
// sent them to us (the terminal's reach the command by themselves; one the command sent is never
// sent back). One that finds no command started yet is kept and passed on by
// pass_held_signals(), which the run calls once the command is registered.
void hold_interrupts_for_command();
// Turn passing on before the last check that no signal has come yet, off once the command ended.
void pass_signals_to_command(bool on);
void pass_held_signals();

// The first signal held by either of the above, counting every one that reached this process
// before the call and acting on it; 0 while none came.
int interrupt_signal();
// Whether `signal` has reached this process since either set-up (taken as interrupt_signal() does).
bool interrupt_received(int signal);

// Ends the process by `signal` with its default action, as a shell or sudo does after its command
// died by a signal that it received too, so that its caller sees the death rather than a status.
// Dumps no core. Standard output and error are written unbuffered, so nothing is lost.
[[noreturn]] void end_by_signal(int signal);

// "SIGINT", "SIGQUIT", "SIGTERM" or "SIGHUP"; "a signal" for any other.
const char* signal_name(int signal);

} // namespace reelcut
