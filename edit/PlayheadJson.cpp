/*
 * Turns a playback snapshot into the panel's two messages. playheadJson writes the transport
 * fields in a fixed order through the shared append helpers. scopesJson writes one clamped peak
 * per track, then the raw scope array as a single Base64 string. appendClampedFixed is the
 * formatter for both fractional kinds, and it clamps before formatting so the text stays short.
 */
#include "edit/PlayheadJson.h"

#include "edit/Base64.h"
#include "song/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vx27 {

void appendClampedFixed(std::string& out, double value, double upper, int decimals)
{
    // NaN and the infinities fail isfinite and become 0, so the JSON never holds a non-number
    // token.
    if (!std::isfinite(value) || value < 0.0)
        value = 0.0;
    else if (value > upper)
        value = upper;
    char buffer[64];
    // The callers here clamp to at most 9999 with 3 or 4 decimals, so the text is a few characters
    // and fits the 64-byte buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

std::string playheadJson(const PlaySnapshot& s)
{
    std::string out;
    out.reserve(256);
    out += "{\"playing\":";
    appendBool(out, s.playing != 0);
    out += ",\"pos\":";
    appendInt(out, s.position);
    out += ",\"pattern\":";
    appendInt(out, s.pattern);
    out += ",\"row\":";
    appendInt(out, s.row);
    out += ",\"tick\":";
    appendInt(out, s.tick);
    out += ",\"speed\":";
    appendInt(out, s.speed);
    out += ",\"patternSync\":";
    appendBool(out, s.patternSync != 0);
    out += ",\"selected\":";
    appendInt(out, s.selected);
    out += ",\"queued\":";
    appendInt(out, s.queued);
    out += ",\"slice\":";
    appendInt(out, s.slice);
    out += ",\"sliceHits\":";
    appendUInt(out, static_cast<uint32_t>(s.sliceHits)); // a running count that may wrap
    out += ",\"bpm\":";
    // For example, a tempo of 125 is written as 125.000, and anything above 9999 is written as
    // 9999.000.
    appendClampedFixed(out, s.bpm, 9999.0, 3);
    out += ",\"lpb\":";
    appendInt(out, s.lpb);
    out += '}';
    return out;
}

std::string scopesJson(const PlaySnapshot& s)
{
    std::string out;
    out.reserve(720);
    out += "{\"peak\":[";
    for (int t = 0; t < kSnapshotTracks; ++t)
    {
        if (t != 0)
            out += ',';
        // Each peak is clamped to 0..99 with four decimals, and the values are separated by commas
        // without a trailing one.
        appendClampedFixed(out, s.peak[static_cast<std::size_t>(t)], 99.0, 4);
    }
    out += "],\"scope\":\"";
    uint8_t bytes[kSnapshotTracks * kScopePoints];
    // Ties the byte buffer to the snapshot's scope array, so a change in track count or point
    // count fails to compile rather than overrunning.
    static_assert(sizeof(s.scope) == sizeof(bytes));
    std::memcpy(bytes, s.scope.data(), sizeof bytes); // two's-complement bytes, track 0 first
    out += base64Encode(bytes, sizeof bytes);
    out += "\"}";
    return out;
}

} // namespace vx27
