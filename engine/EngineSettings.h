#pragma once
// The settings block at the head of the engine. The processor copies the host parameters into
// it before every block (audio thread); the engine only reads it. Plain data, no invariants:
// the engine clamps every value where it uses it.

#include <array>
#include <cstdint>

namespace vx27 {

inline constexpr int kBusCount = 4;

enum SyncMode : int32_t { kSyncFree = 0, kSyncSong = 1, kSyncPattern = 2 };
enum LedMode : int32_t { kLedSong = 0, kLedOff = 1, kLedOn = 2 };
enum StereoMode : int32_t { kStereoAmiga = 0, kStereoPc = 1 };
enum PanMode : int32_t { kPanAmiga = 0, kPanMono = 1 };
enum OutMode : int32_t { kOutAudio = 0, kOutMidi = 1, kOutBoth = 2 };

struct EngineSettings
{
    int32_t syncMode = kSyncSong;     // 0 FREE, 1 SONG, 2 PATTERN
    int32_t model = 0;                // 0 A500, 1 A1200, 2 RAW
    int32_t ledMode = kLedSong;       // 0 follow E0x, 1 OFF, 2 ON
    uint8_t ntsc = 0;                 // 1: NTSC Paula clock
    int32_t voicing = 1;              // 0 SCHEMATIC, 1 MEASURED
    int32_t stereoMode = kStereoAmiga;
    double separation = 1.0;          // stereo separation in AMIGA stereo (no host parameter)
    int32_t linesPerBeat = 4;         // 1..16
    std::array<uint8_t, 4> route{1, 1, 1, 1};        // per track: bit mask of buses 1..4
    std::array<int32_t, kBusCount> panMode{kPanAmiga, kPanMono, kPanMono, kPanMono};
    std::array<uint8_t, 4> mute{};                   // per track
    std::array<int32_t, 4> outMode{};                // per track: 0 AUDIO, 1 MIDI, 2 BOTH
    std::array<uint8_t, 4> midiChannel{0, 1, 2, 3};  // per track: 0..15
    int32_t c2Note = 60;              // MIDI note of C-2
    std::array<uint8_t, 4> solo{};                   // per track
    int32_t startBar = 1;             // 1..999
    int32_t bendRange = 12;           // semitones, 1..24
    int32_t volumeCc = 7;             // controller number 0..127; 128 = none
    uint8_t patternChannel = 15;      // MIDI channel whose notes cue patterns
    uint8_t paula14Bit = 0;           // 1: 14-bit voices
};

} // namespace vx27
