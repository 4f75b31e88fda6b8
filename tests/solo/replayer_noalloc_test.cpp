// The replayer's audio-thread entry points allocate nothing: a fixture song, a synth song at
// both clock kinds and jam triggers run under a global operator new that counts.

#include "support/Fixtures.h"
#include "support/ModBuilder.h"
#include "unit/replayer_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "support/CountingNew.h"

using vx27test::allocations;

TEST(ReplayerNoAlloc, TicksTriggersAndSynthFramesNeverAllocate)
{
    // Every effect on a small song, plus synth slots at the per-tick and the 200 Hz clock.
    vx27test::ModBuilder mod;
    mod.orders({0, 1, 0})
        .sample(1, vx27test::sampleDesc(500, 50, 3, 100, 400))
        .sample(2, vx27test::sampleDesc(300, 30, 12))
        .sample(3, vx27test::sampleDesc(320, 64))
        .sample(4, vx27test::sampleDesc(320, 64));
    mod.row(0, 0, "C-2 01 047 | E-2 02 310 | G-2 03 448 | C-3 04 A02");
    mod.row(0, 1, "D-2 01 E93 | --- 01 EFF | --- 00 EC3 | C-2 02 903");
    mod.row(0, 2, "D-2 01 ED2 | C-1 02 748 | A-2 03 E62 | --- 00 EE1");
    mod.row(0, 3, "--- 00 B01 | --- 00 F03 | --- 00 F40 | --- 00 E11");
    mod.row(1, 5, "C-3 03 904 | D-3 04 000 | E-3 01 D02 | --- 00 E60");
    auto rig = vx27test::makeRig(mod.build());
    vx27::SynthIns ins;
    ins.on = 1;
    ins.plSpeed = 1;
    ins.plistLength = 3;
    ins.plist[0].waveform = 3;
    ins.plist[1].waveform = 4;
    ins.plist[2].fx1 = 5;
    rig->song.synths[2] = ins;
    ins.ext.clock = 4;
    ins.ext.waveSource = 1;
    ins.plist[0].waveform = 5;
    rig->song.synths[3] = ins;
    rig->triggers.reserve(100000);
    rig->cuts.reserve(100000);
    rig->patternStarts.reserve(100000);
    rig->rep.reset(0, 0, 255);

    const long before = allocations.load();
    ASSERT_GT(before, 0) << "the counting operator new is in use";
    for (int i = 0; i < 3000; ++i)
    {
        rig->rep.tick();
        rig->rep.setTiming(0.02);
        rig->rep.runSynthFrames(0.5);
        if (i % 97 == 0)
            rig->rep.trigger(i & 3, 214 + i % 300, 1 + i % 4, i % 70 - 1, (i * 37) % 3000);
    }
    rig->rep.jamOnly = 1;
    for (int i = 0; i < 200; ++i)
    {
        rig->rep.tick();
        rig->rep.catchUpSynths();
    }
    rig->rep.reset(1, 5, 255);
    rig->rep.tick();
    EXPECT_EQ(allocations.load(), before);
}
