// Fuzzes the editor's channel to its web view helper: arbitrary bytes, cut into arbitrary
// pieces, go through the frame splitter, and every frame's body through the field reader. Checks,
// beyond not crashing: no frame is over the limit or empty, frames re-encoded give the bytes
// they came from, and reads past a body's end give zeros and clear `ok`.

#include "ui/webview/Frames.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fr = vx27::frames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the size of the pieces the bytes arrive in.
    const std::size_t piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t count = size - 1;

    fr::Splitter splitter;
    std::string consumed;
    std::string payload;
    for (std::size_t at = 0; at < count; at += piece)
    {
        const std::size_t n = count - at < piece ? count - at : piece;
        if (!splitter.append(bytes + at, n))
            return 0; // the peer is dropped
        while (splitter.next(payload))
        {
            if (payload.empty() || payload.size() > fr::kMaxFrameBytes)
                std::abort();
            consumed += fr::frame(payload[0], std::string_view(payload).substr(1));
            fr::Reader in{std::string_view(payload).substr(1)};
            in.u32();
            in.u8();
            const auto text = in.text();
            const auto rest = in.rest();
            if (in.ok && text.size() + rest.size() + 10 != payload.size())
                std::abort();
            if (!in.ok && (in.u64() != 0 || !in.text().empty()))
                std::abort();
        }
    }
    // What came out as frames is exactly the start of what went in.
    if (std::string_view(bytes, count).substr(0, consumed.size()) != consumed)
        std::abort();
    return 0;
}
