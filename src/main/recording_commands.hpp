// The subcommands used while recording: mark, wrap and inspect.
#pragma once

#include "main/cli.hpp"
#include "markers.hpp"
#include "result.hpp"

#include <vector>

namespace reelcut {

Status run_mark(const MarkAction& action);

// Runs the command between a start and an end marker, with the terminal's streams. Returns the
// exit status of the whole run: the command's; 1 when it could not start, was killed by a signal,
// or exited 0 but the end marker could not be written ("failed to write end marker: {}. Hint:
// ..." names `mark end --file` to close the segment). A command that died by SIGINT, SIGQUIT,
// SIGTERM or SIGHUP that reached wrap too ends wrap by that same signal instead (after the end
// marker and the caption hide). Prints its own errors.
int run_wrap(const WrapArgs& args);

Status run_inspect(const InspectArgs& args);

double sum_source_seconds(const std::vector<Segment>& segments);
double sum_output_seconds(const std::vector<Segment>& segments);

} // namespace reelcut
