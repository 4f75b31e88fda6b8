#pragma once
// The engine's settings block: what the host parameters mean for sound and MIDI, in the form the
// engine reads. The processor rewrites every field (except the stereo separation) from the host
// parameters at the start of every processed block; the engine only reads it.

#include "engine/paula/AmigaFilter.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace vx27 {

// Values of `syncMode`. Note that the host parameter lists SONG, PATTERN, FREE in that order.
enum SyncMode : int32_t { kSyncFree = 0, kSyncSong = 1, kSyncPattern = 2 };
// Values of `model` (kModelA500, kModelA1200, kModelRaw; the filters define them).
using AmigaModel = FilterModel;
// Values of `ledMode`.
enum LedMode : int32_t { kLedFollowSong = 0, kLedOff = 1, kLedOn = 2 };
// Values of `voicing` (kVoicingSchematic, kVoicingMeasured; the filters define them).
using Voicing = FilterVoicing;
// Values of `stereoMode`.
enum StereoMode : int32_t { kStereoAmiga = 0, kStereoPc = 1 };
// Values of `panMode`.
enum PanMode : int32_t { kPanAmiga = 0, kPanMono = 1 };
// Values of `outMode`.
enum OutMode : int32_t { kOutAudio = 0, kOutMidi = 1, kOutBoth = 2 };

inline constexpr int32_t kVolumeCcNone = 128; // `volumeCc` value that sends no volume controller

// Plain data: copied field by field on the audio thread, never allocates.
struct EngineSettings
{
    int32_t syncMode = kSyncSong;
    int32_t model = kModelA500;
    int32_t ledMode = kLedFollowSong;
    uint8_t ntsc = 0;                                 // 1: NTSC clock, 0: PAL
    int32_t voicing = kVoicingMeasured;
    int32_t stereoMode = kStereoAmiga;
    double separation = 1.0;                          // AMIGA stereo separation; no host parameter
    int32_t linesPerBeat = 4;                         // 1..16
    std::array<uint8_t, 4> route{1, 1, 1, 1};         // per track: bit mask of buses 1..4
    std::array<int32_t, 4> panMode{kPanAmiga, kPanMono, kPanMono, kPanMono}; // per bus
    std::array<uint8_t, 4> mute{0, 0, 0, 0};          // per track
    std::array<int32_t, 4> outMode{kOutAudio, kOutAudio, kOutAudio, kOutAudio}; // per track
    std::array<uint8_t, 4> midiChannel{0, 1, 2, 3};   // per track, 0..15
    int32_t c2Note = 60;                              // MIDI note of C-2, 0..127
    std::array<uint8_t, 4> solo{0, 0, 0, 0};          // per track
    int32_t startBar = 1;                             // 1..999
    int32_t bendRange = 12;                           // semitones, 1..24
    int32_t volumeCc = 7;                             // controller 0..127, or kVolumeCcNone
    uint8_t patternChannel = 15;                      // MIDI channel whose notes cue patterns, 0..15
    uint8_t paula14Bit = 0;                           // 1: 14-bit voices

    bool operator==(const EngineSettings&) const = default;
};
static_assert(std::is_trivially_copyable_v<EngineSettings>);

} // namespace vx27
