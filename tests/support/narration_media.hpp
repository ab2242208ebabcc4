// The media of the tests that stop a voiceover server in the middle of a take: an 8 s video and
// a 6 s narration, made once per suite, and a TMPDIR of each test's own.
#pragma once

#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <gtest/gtest.h>

namespace reelcut::testing {

template <class Param> class NarrationMedia : public ::testing::TestWithParam<Param> {
  protected:
    static void SetUpTestSuite() {
        media = new TempDir;
        ASSERT_TRUE(make_clip(*media / "demo-fast.webm", ClipSpec{.seconds = 8}));
        ASSERT_TRUE(make_audio(*media / "narration.webm", 6));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    // A server's settings with TMPDIR on `temp`, where leftovers show.
    FixtureSettings settings() const {
        FixtureSettings s;
        s.env = {{"TMPDIR", temp.path().string()}};
        return s;
    }

    static inline TempDir* media = nullptr;
    TempDir dir;
    TempDir temp;
};

} // namespace reelcut::testing
