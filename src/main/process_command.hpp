// The process subcommand: a recording and its markers in, the sped-up, captioned video out. The
// encode replaces the output only once it holds the length its graph plans (output_plan.hpp:
// "ffmpeg stopped early: ..." otherwise, and the earlier output stays); the OK line reports the
// length measured then, so nothing is probed after the rename. The recording is read more than
// once: one that is no regular file (a FIFO, standard input a pipe) is refused before any tool
// runs, as HeldFile::open_regular words it. The default output sits beside the input, under its
// extension where that container is known to hold VP9, else as .webm; an input named through a
// descriptor (/dev/stdin) puts it beside the file that descriptor leads to, and one that leads to
// no file on a path is refused before any tool runs (path_to_write_beside's text, its hint "give
// --output, the path of the file to write"). An output whose container is not known to hold VP9
// (containers.hpp) or whose name is longer than its directory takes is refused before any tool
// runs (check_name_length's text, its hint "give a shorter --output path"), and a written file
// with no picture that ffprobe reads back fails the run (output_plan.hpp).
#pragma once

#include "main/cli.hpp"
#include "markers.hpp"
#include "result.hpp"

#include <vector>

namespace reelcut {

Status run_process(const ProcessArgs& args);

// Keeps, in order, the segments that end after t + 0.001.
void retain_segments_ending_after(std::vector<Segment>& segments, double t);

// Keeps, in order, the segments that start before t - 0.001.
void retain_segments_starting_before(std::vector<Segment>& segments, double t);

bool cmp_segment_start(const Segment& a, const Segment& b);

} // namespace reelcut
