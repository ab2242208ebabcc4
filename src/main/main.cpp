// tevo-reelcut: post-production studio for screen-recorded product demos.
#include "inherited_signals.hpp"
#include "main/dispatch.hpp"
#include "subprocess.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A vanished reader (a pipe into `head`, a closed HTTP client) or a file-size limit must be a
    // write error, never the end of the process; an ignored SIGCHLD would take our children's
    // exit statuses away. The programs we start get the caller's settings back.
    reelcut::settle_inherited_signals();
    // Before any file of ours is open: only wrap's command gets what our caller left open.
    reelcut::note_callers_descriptors();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return reelcut::run_command_line(args);
}
