#pragma once
// The test host's render mode: loads the VST3 bundle as a DAW does, restores a plug-in state
// that carries a song (a MOD file's bytes are a valid song image), plays it with a running host
// transport and writes every output bus to one WAV file (32-bit float, eight channels: buses 1..4,
// left and right each; the same layout as tools/render) and the MIDI the plug-in sent to a text
// file, one event a line: "<sample> <status> <data1> <data2>" in decimal.
//
//   vx27_plugin_host render SONG OUT.wav [--midi OUT.txt] [--bundle DIR] [--sync free|song]
//       [--bpm X] [--rate HZ] [--block N | --random-blocks MAX [--seed N]] [--samples N]
//       [--param ID=VALUE]...
//
// FREE sync (the default) lets the song keep its own tempo; SONG sync follows the host's tempo
// (--bpm, 125 by default). The host runs at 48000 Hz in blocks of 512 unless --rate and --block
// or --random-blocks (sizes drawn from 1..MAX, seeded by --seed, 1 by default) say otherwise.
// Without --bundle it loads ~/.vst3/Vexilo27.vst3 when installed, else the bundle it was built
// with (run.sh passes the one it installed). Without --samples the render lasts the song's own
// length. --param sets
// any host parameter in the restored state by its identifier after "/Vexilo27/" (plain value,
// e.g. "T1/Out_Mode=2" for a track's notes as MIDI and audio).

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx27host {

struct RenderRequest
{
    juce::File bundle;              // the .vst3 folder; empty: the installed one, else the built one
    std::vector<uint8_t> song;      // song bytes (native image or MOD file)
    juce::File wavOut;
    juce::File midiOut;             // none when empty
    bool songSync = false;          // false: FREE, true: SONG
    double bpm = 125.0;
    double rate = 48000.0;
    int block = 512;
    int randomBlocksMax = 0;        // > 0: block sizes drawn from 1..max
    uint64_t seed = 1;
    int64_t samples = -1;           // -1: the song's own length
    std::vector<std::pair<std::string, double>> params; // extra parameters: id after "/Vexilo27/", plain value
};

struct RenderResult
{
    std::string error;              // empty on success
    juce::File bundle;              // the bundle that was loaded
    int64_t samples = 0;            // frames written
    int channels = 0;
    int64_t midiEvents = 0;
    std::string stateLine;          // the plug-in's "[STATE]" log line for the restore
};

// The bundle the render mode loads when none is given: ~/.vst3/Vexilo27.vst3 when installed,
// else the one this host was built with.
juce::File defaultBundle();

// The plug-in state a host would hand over: the song image in Base64 and the sync parameter.
juce::MemoryBlock songStateChunk(const std::vector<uint8_t>& image, bool songSync,
                                 const std::vector<std::pair<std::string, double>>& params = {});

// The song's length in samples when played from its start at `rate`: until F00 or until a row is
// read a second time outside a pattern loop (the rule tools/render uses), with ticks at the
// Amiga's CIA rate (FREE sync, `songSyncBpm` 0) or at 24 a beat of the host's tempo (SONG sync).
// -1 when the bytes don't load.
int64_t songLengthSamples(const std::vector<uint8_t>& song, int rate, double songSyncBpm = 0.0);

RenderResult renderSong(const RenderRequest& request);

// The command line above (arguments after "render"); prints what it did. Exit code.
int renderMain(int argc, char** argv);

} // namespace vx27host
