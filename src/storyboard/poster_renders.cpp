#include "storyboard/poster_renders.hpp"

#include "ffmpeg/finishing.hpp"
#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {
namespace {

constexpr std::string_view kSpawnFailure = "ffmpeg spawn failed: ";

} // namespace

PosterOutcome PosterRenders::render(const std::string& video, const std::string& poster,
                                    const std::function<bool()>& caller_gone) {
    // Taken before the run: a video that changes while ffmpeg reads it gets a fresh try.
    const std::optional<FileStamp> stamp = file_stamp(video);
    const auto deadline = std::chrono::steady_clock::now() + limits_.wait_limit;
    std::unique_lock lock(mutex_);
    while (true) {
        auto known = posters_.find(poster);
        if (known != posters_.end() && !known->second.running) {
            if (known->second.stamp == stamp &&
                std::chrono::steady_clock::now() - known->second.failed_at <
                    limits_.retry_failed_after) {
                return {PosterOutcome::Kind::failed, known->second.failure};
            }
            posters_.erase(known); // the video changed, or the failure is old enough to retry
            known = posters_.end();
        }
        if (known == posters_.end()) {
            if (path_exists(poster)) {
                return {}; // made meanwhile, here or by another server
            }
            if (!finished_ && running_ < limits_.max_encodes) {
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (finished_ || now >= deadline) {
            return {PosterOutcome::Kind::busy, {}};
        }
        changed_.wait_until(lock, std::min(deadline, now + limits_.gone_check));
        lock.unlock(); // the caller's check is none of this lock's business
        const bool gone = caller_gone();
        lock.lock();
        if (gone) {
            return {PosterOutcome::Kind::caller_gone, {}};
        }
    }

    Poster& run = posters_[poster];
    run = Poster{true, stamp, {}, {}, {}};
    ++running_;
    lock.unlock();
    // What a server killed while making a poster here left behind; those of servers still
    // running are theirs to finish.
    remove_abandoned_scratch({std::string(split_path(poster).parent)});
    auto partial = ScratchFile::beside(poster);
    Status made;
    if (partial) {
        lock.lock();
        posters_.at(poster).partial = partial->path(); // for finish(), should the run outlive it
        lock.unlock();
        made = partial->replace(poster, make_poster(video, partial->held_path()));
    } else {
        made = fail(partial.error());
    }
    lock.lock();
    --running_;
    const bool remembered = !made && stamp && !made.error().starts_with(kSpawnFailure);
    if (remembered) {
        Poster& failed = posters_.at(poster);
        failed.running = false;
        failed.partial.clear();
        failed.failure = made.error();
        failed.failed_at = std::chrono::steady_clock::now();
    } else {
        posters_.erase(poster);
    }
    lock.unlock();
    changed_.notify_all();
    if (!made) {
        return {PosterOutcome::Kind::failed, made.error()};
    }
    return {};
}

void PosterRenders::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    finished_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [&] { return running_ == 0; });
    for (const auto& [poster, state] : posters_) {
        if (state.running) {
            ::unlink(state.partial.c_str());
        }
    }
}

} // namespace reelcut
