// The signal settings this program inherits from whoever started it, and the few it changes for
// itself at start-up: SIGPIPE and SIGXFSZ ignored (a write to a vanished reader or past a
// file-size limit then fails with EPIPE or EFBIG, as on a full disk, and every writer's rollback
// runs), and SIGCHLD at its default action (ignored, the kernel would reap our children before
// we could wait for them). The programs we start get SIGPIPE and SIGXFSZ back as we were started
// with them, and SIGCHLD at its default.
//
// Base layer: includes nothing of this program. Not thread-safe: settle once, before any thread
// starts; after that the record is only read (also between vfork and exec, where it must not
// allocate or lock).
#pragma once

namespace reelcut {

// Records how SIGPIPE and SIGXFSZ were set at start, then makes the changes above.
void settle_inherited_signals();

// How a child should find `signal` when it starts, for the signals settled above: true when it
// stays ignored (SIGPIPE or SIGXFSZ that this program was itself started with ignored), false
// when it goes back to its default action. Without a settle, every one of them goes back to its
// default. Reads only a plain array: safe in a vforked child.
bool child_keeps_ignored(int signal);

// Whether `signal` is one of those settled above, whose disposition a child must be given back.
bool settled_at_start(int signal);

} // namespace reelcut
