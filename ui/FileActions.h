#pragma once
// The panel's file actions ("uiFileAction"): native choosers for loading and saving modules and
// importing samples, synth instruments and synth waves; the channel picker's answer; waveform
// peaks. The page is reached only through the functions in FilePage, so the actions also run
// against a recording page without a display. Message thread only.

#include "formats/ImportedModule.h"
#include "formats/Resampler.h"
#include "ui/Chooser.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VexiloAudioProcessor;

namespace vx27 {

// The editor's side of the page, as the file actions use it.
struct FilePage
{
    std::function<void(const juce::String& fn, const juce::String& args)> callPanel;
    std::function<void(const juce::String& text)> sendSongError;
    std::function<void(const std::string& delta, bool forceReport)> sendSongDelta;
    std::function<void()> sendFullSong;
    std::function<void(const juce::String& line)> trace;
    // The editor: choosers stay in front of the host's window that holds it (none: no parent).
    juce::Component::SafePointer<juce::Component> anchor;
};

class FileActions
{
public:
    FileActions(VexiloAudioProcessor& processor, FilePage page);
    // Destroys the chooser; a callback that still arrives finds the actions gone and does nothing.
    ~FileActions();

    // One "uiFileAction" payload: {"action": name, "args": {...}}.
    void handle(const juce::var& payload);

    // A module's bytes while the page shows the channel picker, and, for an XM, S3M or IT
    // module, what the inspection read from them (so the import reads them no second time).
    std::vector<uint8_t> pendingModuleBytes;
    std::optional<vx27::ImportedModule> pendingModule;
    // The one chooser; each chooser action ends it and puts a new one in its place.
    std::unique_ptr<Chooser> fileChooser;

private:
    void launch(const juce::String& title, const juce::String& patterns, bool save, const juce::File& start,
                std::function<void(FileActions&, const juce::File&)> chosen);
    void pickChannels(const juce::var& args);
    void saveModule();
    void requestPeaks(const juce::var& args);
    void moduleChosen(const juce::File& file);
    void saveChosen(const juce::File& file);
    void sampleChosen(const juce::File& file, int slot, int index, const ResampleOptions& options);
    void waveChosen(const juce::File& file, int slot, int synthSlot);

    VexiloAudioProcessor& processor;
    FilePage page;

    JUCE_DECLARE_WEAK_REFERENCEABLE(FileActions)
    JUCE_DECLARE_NON_COPYABLE(FileActions)
};

// The name a save proposes for a song name: trimmed, made a legal file name, "untitled" when
// nothing is left, with ".mod" appended.
juce::String proposedModuleFileName(const juce::String& songName);

// A file name without its extension: up to the last dot, unless that dot starts the name.
juce::String nameWithoutExtension(const juce::String& fileName);

} // namespace vx27
