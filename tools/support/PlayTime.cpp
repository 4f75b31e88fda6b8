#include "tools/support/PlayTime.h"

#include "song/PeriodTables.h"
#include "tools/support/SongTools.h"

#include <algorithm>
#include <vector>

namespace vx27tools {

namespace {

constexpr int64_t kMaxTicks = 10000000; // as songLengthSamples: a walk that never repeats stops here
constexpr int kEmptyRows = 64;

int fromBcd(uint8_t v) noexcept
{
    return (v >> 4) * 10 + (v & 0x0F);
}

struct Walk
{
    const vx27::ImportedModule& m;
    ModuleTime out;
    int speed = 6;
    int tempo = 125;
    int pendingTempo = -1;
    int row = 0;
    int breakRow = 0;
    int jumpTarget = -1; // module order of a position jump on this row
    bool jumpFlag = false;
    bool loopFlag = false;
    int delayRequest = 0;
    int delayCount = 0;
    std::vector<int> loopRow, loopCount;

    explicit Walk(const vx27::ImportedModule& module) : m(module) {}

    // The pattern that order i plays, or null when the order is skipped.
    const vx27::ImportedPattern* patternOf(std::size_t i, const vx27::ImportedPattern& empty) const
    {
        const int p = m.orders[i];
        if (p >= 0 && static_cast<std::size_t>(p) < m.patterns.size())
        {
            const vx27::ImportedPattern& held = m.heldPattern(static_cast<std::size_t>(p));
            const bool usable = held.rows >= 1 && m.channels >= 1
                             && held.cells.size() == static_cast<std::size_t>(held.rows) * static_cast<std::size_t>(m.channels);
            return usable ? &held : nullptr;
        }
        return m.format == "XM" && p >= 0 ? &empty : nullptr;
    }

    // The first order from i on that plays a pattern; the order count when none does.
    std::size_t playable(std::size_t i, const vx27::ImportedPattern& empty) const
    {
        while (i < m.orders.size() && patternOf(i, empty) == nullptr)
            ++i;
        return i;
    }

    void setSpeed(int value)
    {
        if (value == 0)
        {
            out.stopped = true;
            return;
        }
        if (value > 31)
            ++out.speedsAbove31;
        speed = value;
    }

    void loop(std::size_t ch, int x)
    {
        if (x == 0)
        {
            loopRow[ch] = row;
            return;
        }
        if (loopCount[ch] != 0)
        {
            if (--loopCount[ch] == 0)
                return;
        }
        else
            loopCount[ch] = x;
        breakRow = loopRow[ch];
        loopFlag = true;
    }

    void breakTo(int target)
    {
        breakRow = target;
        jumpFlag = true;
    }

    // FastTracker 2 sets the break row back to 0 on a jump, as ProTracker does; Scream Tracker 3
    // and Impulse Tracker keep the jump's order and a break's row apart.
    void jumpTo(int order, bool resetsBreak)
    {
        jumpTarget = order;
        if (resetsBreak)
            breakRow = 0;
        jumpFlag = true;
    }

    // The flow and timing commands of one cell, in the module's own notation.
    void command(std::size_t ch, const vx27::ImportedCell& c)
    {
        const int x = c.param >> 4;
        const int y = c.param & 15;
        if (m.format == "XM")
        {
            switch (c.effect)
            {
            case 'F':
                if (c.param < 32)
                    setSpeed(c.param);
                else
                    pendingTempo = c.param;
                break;
            case 'B': jumpTo(c.param, true); break;
            case 'D': breakTo(fromBcd(c.param)); break;
            case 'E':
                if (x == 0x6)
                    loop(ch, y);
                else if (x == 0xE && delayCount == 0)
                    delayRequest = y + 1; // the last pattern delay of a row is the one taken
                break;
            default: break;
            }
            return;
        }
        switch (c.effect)
        {
        case 'A':
            if (c.param != 0)
                setSpeed(c.param);
            break;
        case 'T':
            if (c.param >= 32)
                pendingTempo = c.param;
            break;
        case 'B': jumpTo(c.param, false); break;
        case 'C': breakTo(m.format == "S3M" ? fromBcd(c.param) : c.param); break;
        case 'S':
            if (x == 0xB)
                loop(ch, y);
            else if (x == 0xE && delayCount == 0 && delayRequest == 0)
                delayRequest = y + 1; // the first pattern delay of a row is the one taken
            break;
        default: break;
        }
    }

    void run()
    {
        if (m.orders.empty() || m.channels < 1)
            return;
        vx27::ImportedPattern empty;
        empty.rows = kEmptyRows;
        empty.cells.assign(static_cast<std::size_t>(kEmptyRows) * static_cast<std::size_t>(m.channels), vx27::ImportedCell{});
        const std::size_t channels = static_cast<std::size_t>(m.channels);
        loopRow.assign(channels, 0);
        loopCount.assign(channels, 0);
        speed = std::max(m.speed, 1);
        if (m.speed > 31)
            ++out.speedsAbove31;
        tempo = m.tempo;

        std::size_t position = playable(0, empty);
        std::vector<uint8_t> visited(m.orders.size() * 256, 0);
        int64_t ticks = 0;
        while (position < m.orders.size() && ticks < kMaxTicks)
        {
            const vx27::ImportedPattern& pattern = *patternOf(position, empty);
            const int oldTempo = tempo < 1 ? 125 : tempo;
            if (delayCount == 0)
            {
                bool inLoop = false;
                for (int n : loopCount)
                    inLoop = inLoop || n != 0;
                uint8_t& seen = visited[position * 256 + static_cast<std::size_t>(row)];
                if (seen != 0 && !inLoop)
                    break;
                seen = 1;
                for (std::size_t ch = 0; ch < channels; ++ch)
                {
                    command(ch, pattern.cells[static_cast<std::size_t>(row) * channels + ch]);
                    if (out.stopped)
                        break;
                }
            }
            ++out.rows;
            // The row's first tick at the tempo it started with, the others at the one it set.
            out.seconds += 2.5 / oldTempo;
            ++ticks;
            if (out.stopped)
                break;
            if (pendingTempo >= 0)
            {
                tempo = pendingTempo;
                pendingTempo = -1;
            }
            const int newTempo = tempo < 1 ? 125 : tempo;
            out.seconds += (speed - 1) * 2.5 / newTempo;
            ticks += speed - 1;

            const int saved = row;
            ++row;
            if (delayRequest != 0)
            {
                delayCount = delayRequest;
                delayRequest = 0;
            }
            if (delayCount != 0 && --delayCount != 0)
                row = saved;
            if (loopFlag)
            {
                row = breakRow;
                breakRow = 0;
                loopFlag = false;
            }
            if (row >= pattern.rows || jumpFlag)
            {
                const std::size_t next = jumpTarget >= 0 ? static_cast<std::size_t>(jumpTarget) : position + 1;
                // A jump beyond the orders starts the song again.
                position = playable(jumpTarget >= 0 && next >= m.orders.size() ? 0 : next, empty);
                row = breakRow;
                breakRow = 0;
                jumpTarget = -1;
                jumpFlag = false;
                if (position < m.orders.size() && row >= patternOf(position, empty)->rows)
                    row = 0;
            }
        }
    }
};

} // namespace

ModuleTime moduleTime(const vx27::ImportedModule& module)
{
    Walk walk(module);
    walk.run();
    return walk.out;
}

double songSeconds(const vx27::Song& song)
{
    constexpr int kRate = 48000;
    return static_cast<double>(songLengthSamples(song, kRate, vx27::kPaulaClockPal)) / kRate;
}

} // namespace vx27tools
