// The concat and append-still subcommands: a manifest's clips joined into a final cut, and a
// still card held at the end of a video.
#pragma once

#include "main/cli.hpp"
#include "result.hpp"

namespace reelcut {

// Joins the manifest's clips of --kind into --output and records it as the manifest's
// final_{kind}_path. A save that fails after the join says where the join was written: "{save
// error}; the joined video was written to {output}, but the manifest still names {earlier} as its
// final_{kind}_path. Hint: ...".
Status run_concat(const ConcatArgs& args);

Status run_append_still(const AppendStillArgs& args);

} // namespace reelcut
