#pragma once
// The channel between the editor and its web view helper: frames of a little-endian 32-bit
// length and that many bytes, the first byte naming the frame's kind. Plain C++ (the helper
// links no JUCE). Lengths from the peer are checked before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx27::frames {

// Largest frame either side accepts or queues; a peer that sends more is dropped.
inline constexpr uint64_t kMaxFrameBytes = 64ull << 20;

// Editor to helper.
inline constexpr char kInit = 'I';          // data folder, cache folder, user script
inline constexpr char kGoTo = 'G';          // url
inline constexpr char kEvaluate = 'E';      // u32 id (0: no result wanted), script
inline constexpr char kResource = 'R';      // u32 id, u8 found, mime, body
inline constexpr char kPolicy = 'P';        // u32 id, u8 allow
inline constexpr char kInputDelay = 'D';    // u32 ms: pointer input waits this long (tests only)
// Helper to editor.
inline constexpr char kHello = 'h';         // u64 plug window, runtime version
inline constexpr char kResourceAsk = 'r';   // u32 id, path
inline constexpr char kPolicyAsk = 'p';     // u32 id, u8 kind (0 navigation, 1 new window), url
inline constexpr char kEvent = 'e';         // name, JSON payload
inline constexpr char kResult = 'x';        // u32 id, u8 ok, JSON text or error
inline constexpr char kNotice = 'n';        // text for the trace (web process ended, ...)
inline constexpr char kWebProcessEnded = 'w'; // nothing: the page is gone, the next load starts a new one
inline constexpr char kFocusAsk = 'f';      // u32 click id, u32 click time: a button press in the page

// The editor's answer to a click's request for focus travels through X, after the focus messages
// it sends the page's window: a 32-bit client message of this type, data[0] the click id.
inline constexpr const char* kFocusAnswerAtom = "_VEXILO_FOCUS_ANSWER";
// Editor to helper, added later (the kinds above keep their meaning).
inline constexpr char kCall = 'C';          // page function name, its arguments as JSON values
inline constexpr char kVisible = 'V';       // u8: 1 the editor's window can be seen, 0 it cannot

inline void putU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void putU64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A length-prefixed text inside a frame.
inline void putText(std::string& out, std::string_view text)
{
    putU32(out, static_cast<uint32_t>(text.size()));
    out.append(text.data(), text.size());
}

// A whole frame: length, kind, body. Empty when the body is too large to send.
inline std::string frame(char kind, std::string_view body)
{
    std::string out;
    if (static_cast<uint64_t>(body.size()) + 1 > kMaxFrameBytes)
        return out;
    out.reserve(body.size() + 5);
    putU32(out, static_cast<uint32_t>(body.size() + 1));
    out += kind;
    out.append(body.data(), body.size());
    return out;
}

// A page function name the helper passes on: letters, digits, '_' and '$', not starting with
// a digit, at most 64 characters.
inline bool isPageFunctionName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            return false;
    return true;
}

// The body of a kCall frame: the function's name, then its argument text (what would stand
// between the call's parentheses, JSON values separated by commas).
inline std::string callBody(std::string_view function, std::string_view args)
{
    std::string out;
    out.reserve(function.size() + args.size() + 4);
    putText(out, function);
    out.append(args.data(), args.size());
    return out;
}

// Reads the fields of one frame's body; any read past the end clears `ok` and gives zeros.
struct Reader
{
    std::string_view data;
    std::size_t at = 0;
    bool ok = true;

    uint64_t bytes(int n)
    {
        if (!ok || data.size() - at < static_cast<std::size_t>(n))
        {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + static_cast<std::size_t>(i)])) << (8 * i);
        at += static_cast<std::size_t>(n);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(bytes(1)); }
    uint32_t u32() { return static_cast<uint32_t>(bytes(4)); }
    uint64_t u64() { return bytes(8); }
    std::string_view text()
    {
        const uint64_t n = u32();
        if (!ok || static_cast<uint64_t>(data.size() - at) < n)
        {
            ok = false;
            return {};
        }
        const auto out = data.substr(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return out;
    }
    std::string_view rest()
    {
        if (!ok)
            return {};
        const auto out = data.substr(at);
        at = data.size();
        return out;
    }
};

// Collects bytes as they arrive and cuts them into frames.
class Splitter
{
public:
    // False when the peer announced a frame that is empty or over the limit: drop the peer.
    bool append(const char* bytes, std::size_t count)
    {
        if (consumed > 0 && consumed == buffer.size())
        {
            buffer.clear();
            consumed = 0;
        }
        buffer.append(bytes, count);
        return !broken();
    }

    // The next whole frame's payload (kind first), or false when none is complete yet.
    bool next(std::string& payload)
    {
        if (broken())
            return false;
        const std::size_t available = buffer.size() - consumed;
        if (available < 4)
            return false;
        const uint64_t length = announced();
        if (static_cast<uint64_t>(available) - 4 < length)
            return false;
        payload.assign(buffer, consumed + 4, static_cast<std::size_t>(length));
        consumed += 4 + static_cast<std::size_t>(length);
        if (consumed > (1u << 20) && consumed * 2 > buffer.size())
        {
            buffer.erase(0, consumed);
            consumed = 0;
        }
        return true;
    }

    bool broken() const
    {
        if (buffer.size() - consumed < 4)
            return false;
        const uint64_t length = announced();
        return length == 0 || length > kMaxFrameBytes;
    }

private:
    uint64_t announced() const
    {
        uint64_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<uint64_t>(static_cast<uint8_t>(buffer[consumed + static_cast<std::size_t>(i)])) << (8 * i);
        return length;
    }

    std::string buffer;
    std::size_t consumed = 0;
};

} // namespace vx27::frames
