#include "main/install.hpp"

#include "assets.hpp"
#include "file_io.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace reelcut {

namespace fs = std::filesystem;

Result<std::string> install_skill() {
    const char* home = std::getenv("HOME");
    // An empty HOME is no home at all: the skill would land in whatever the current directory
    // is, where the agent never looks.
    if (home == nullptr || *home == '\0' || !valid_utf8(home)) {
        return fail("HOME env var not set");
    }
    const fs::path dir = fs::path(home) / ".claude" / "skills" / "tevo-reelcut";
    // A failed install takes back the directories it made: nothing is left half set up.
    std::vector<std::string> made;
    if (int err = make_directories(dir.string(), &made); err != 0) {
        remove_directories(made);
        return fail(fmt::format("create {}: {}", display_path(dir.string()), os_error_text(err)));
    }
    const fs::path file = dir / "SKILL.md";
    // A full disk keeps the skill document that was there instead of leaving half of one.
    if (auto written = write_atomically(file.string(),
                                        [](const std::string& scratch) {
                                            return write_whole_file(scratch, assets::skill_md());
                                        });
        !written) {
        remove_directories(made);
        return fail(fmt::format("write {}: {}", display_path(file.string()), written.error()));
    }
    return file.string();
}

} // namespace reelcut
