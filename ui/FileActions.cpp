// The file actions: choosers, reading and writing files outside the document lock, the document
// calls under it, and one line or one error back to the page for every outcome.

#include "ui/FileActions.h"

#include "document/Document.h"
#include "edit/Json.h"
#include "formats/ImportSummary.h"
#include "formats/ModImage.h"
#include "plugin/EditorRules.h"
#include "plugin/HostFiles.h"
#include "plugin/Parameters.h"
#include "plugin/VexiloAudioProcessor.h"
#include "ui/AudioFileMono.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vx27 {

namespace {

constexpr bool kOpen = false;
constexpr bool kSave = true;

bool isNumber(const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

// A number argument as the panel's ops read them: rounded half away from zero, saturated.
int intArg(const juce::var& args, const char* key, int fallback)
{
    const juce::var v = args.getProperty(key, juce::var());
    return isNumber(v) ? jsonToInt(static_cast<double>(v)) : fallback;
}

double doubleArg(const juce::var& args, const char* key, double fallback)
{
    const juce::var v = args.getProperty(key, juce::var());
    const double d = isNumber(v) ? static_cast<double>(v) : fallback;
    return std::isfinite(d) ? d : fallback;
}

bool boolArg(const juce::var& args, const char* key, bool fallback)
{
    const juce::var v = args.getProperty(key, juce::var());
    return v.isBool() ? static_cast<bool>(v) : fallback;
}

bool choiceIsSecond(VexiloAudioProcessor& processor, const char* id)
{
    const auto* raw = processor.parameters.getRawParameterValue(parameterId(id));
    return raw != nullptr && roundedRaw(*raw) == 1;
}

std::vector<uint8_t> bytesOf(const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const uint8_t*>(block.getData());
    return std::vector<uint8_t>(data, data + block.getSize());
}

} // namespace

juce::String proposedModuleFileName(const juce::String& songName)
{
    juce::String name = juce::File::createLegalFileName(songName.trim()).trim();
    // Names made only of characters files cannot hold would otherwise propose a hidden ".mod".
    if (name.isEmpty())
        name = "untitled";
    return name + ".mod";
}

juce::String nameWithoutExtension(const juce::String& fileName)
{
    const int dot = fileName.lastIndexOfChar('.');
    return dot > 0 ? fileName.substring(0, dot) : fileName;
}

FileActions::FileActions(VexiloAudioProcessor& p, FilePage pageFunctions)
    : processor(p), page(std::move(pageFunctions))
{
}

FileActions::~FileActions()
{
    fileChooser.reset();
    reapEndedChoosers();
}

void FileActions::handle(const juce::var& payload)
{
    const juce::String action = payload.getProperty("action", juce::var()).toString();
    const juce::var args = payload.getProperty("args", juce::var());
    page.trace("[FILE] " + action);

    if (action == "loadModule")
    {
        launch("Load module", "*.mod;*.xm;*.s3m;*.it", kOpen, {},
               [](FileActions& self, const juce::File& file) { self.moduleChosen(file); });
    }
    else if (action == "pickChannels")
    {
        pickChannels(args);
    }
    else if (action == "saveModule")
    {
        saveModule();
    }
    else if (action == "importSample")
    {
        const int slot = intArg(args, "slot", 1);
        const int index = intArg(args, "index", -1);
        ResampleOptions options;
        options.period = intArg(args, "period", 214);
        options.ntsc = choiceIsSecond(processor, "Board/Clock");
        options.noCap = boolArg(args, "cartridge", true);
        options.gainDb = doubleArg(args, "gainDb", 0.0);
        options.normalise = boolArg(args, "normalize", false);
        options.limit = 131070;
        launch("Import sample or synth instrument", "*.wav;*.aif;*.aiff;*.flac;*.ins;*.ahx;*.hvl", kOpen, {},
               [slot, index, options](FileActions& self, const juce::File& file) {
                   self.sampleChosen(file, slot, index, options);
               });
    }
    else if (action == "importWave")
    {
        const int slot = intArg(args, "slot", 0);
        const int synthSlot = intArg(args, "synthSlot", 0);
        launch("Load WAV into the synth", "*.wav;*.aif;*.aiff;*.flac", kOpen, {},
               [slot, synthSlot](FileActions& self, const juce::File& file) { self.waveChosen(file, slot, synthSlot); });
    }
    else if (action == "requestPeaks")
    {
        requestPeaks(args);
    }
    else
    {
        page.trace("[FILE] unknown action " + action);
    }
}

void FileActions::launch(const juce::String& title, const juce::String& patterns, bool save, const juce::File& start,
                         std::function<void(FileActions&, const juce::File&)> chosen)
{
    // The chooser it replaces goes first (its process ended and reaped), without an answer.
    fileChooser.reset();
    ChooserRequest request;
    request.title = title;
    request.patterns = patterns;
    request.save = save;
    request.start = start;
    request.anchor = page.anchor.getComponent();
    juce::WeakReference<FileActions> owner(this);
    fileChooser = std::make_unique<Chooser>(request, [owner, save, chosen = std::move(chosen)](const juce::File& file) {
        FileActions* self = owner.get();
        if (self == nullptr)
            return;
        // Thrown here, an exception would unwind into the message loop and end the host.
        try
        {
            if (file != juce::File() && (save || file.existsAsFile()))
                chosen(*self, file);
        }
        catch (...)
        {
            if (FileActions* still = owner.get())
                still->page.trace("[BRIDGE] exception in uiFileAction (ignored; state kept)");
        }
        // After the answer, if any: the page stops waiting (and its busy pointer ends) also when
        // the user closed the chooser without a choice.
        if (FileActions* still = owner.get())
            still->page.callPanel("chooserClosed", file != juce::File() ? "true" : "false");
    });
}

void FileActions::pickChannels(const juce::var& args)
{
    if (pendingModuleBytes.empty())
    {
        page.sendSongError("no module is waiting for the channel picker");
        return;
    }
    // The bytes are consumed whatever the outcome.
    const std::vector<uint8_t> bytes = std::exchange(pendingModuleBytes, {});
    const std::optional<ImportedModule> module = std::exchange(pendingModule, std::nullopt);
    const std::string picks = jsonValue(args).toStdString();
    std::string error;
    int conflicts = 0;
    {
        const juce::ScopedLock lock(processor.documentLock);
        error = processor.document.importWithPicks(bytes.data(), bytes.size(), picks, &conflicts,
                                                   module ? &*module : nullptr);
    }
    if (!error.empty())
    {
        page.sendSongError(utf8(error));
        return;
    }
    processor.resetAfterSongLoad(0);
    page.sendFullSong();
    page.trace("[FILE] picker import done, " + juce::String(conflicts) + " fold conflicts");
}

void FileActions::saveModule()
{
    std::string report;
    juce::String songName;
    {
        const juce::ScopedLock lock(processor.documentLock);
        report = processor.document.song.ptSafeReport(choiceIsSecond(processor, "Board/Paula_Bits"));
        songName = utf8(processor.document.song.name);
    }
    page.callPanel("setPtSafe", utf8(report));
    const juce::File start = defaultSaveFolder().getChildFile(proposedModuleFileName(songName));
    launch("Save module", "*.mod", kSave, start,
           [](FileActions& self, const juce::File& file) { self.saveChosen(file); });
}

void FileActions::requestPeaks(const juce::var& args)
{
    std::string peaks;
    {
        const juce::ScopedLock lock(processor.documentLock);
        peaks = processor.document.samplePeaksJson(intArg(args, "slot", 1), intArg(args, "buckets", 600),
                                                   intArg(args, "from", 0), intArg(args, "to", -1));
    }
    page.callPanel("setSamplePeaks", utf8(peaks));
}

void FileActions::moduleChosen(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    std::vector<uint8_t> bytes = bytesOf(block);
    block.reset();

    // An XM, S3M or IT module is read once, here: the import converts what the inspection read.
    std::optional<ImportedModule> module;
    const std::string pickerText = inspectModule(bytes.data(), bytes.size(), &module);
    const juce::var summary = juce::JSON::parse(utf8(pickerText));
    if (!summary.getProperty("ok", false).isBool() || !static_cast<bool>(summary.getProperty("ok", false)))
    {
        const juce::var error = summary.getProperty("error", juce::var());
        page.sendSongError(error.isString() && error.toString().isNotEmpty() ? error.toString()
                                                                               : juce::String("cannot read this module"));
        return;
    }
    if (summary.getProperty("needsPicker", false).isBool() && static_cast<bool>(summary.getProperty("needsPicker", false)))
    {
        pendingModuleBytes = std::move(bytes);
        pendingModule = std::move(module);
        page.callPanel("setPicker", utf8(pickerText));
        return;
    }
    std::string error;
    {
        const juce::ScopedLock lock(processor.documentLock);
        error = processor.document.loadSongData(bytes.data(), bytes.size(), module ? &*module : nullptr);
    }
    if (!error.empty())
    {
        page.sendSongError(utf8(error));
        return;
    }
    processor.resetAfterSongLoad(0);
    page.sendFullSong();
    page.trace("[FILE] loaded " + file.getFileName());
}

void FileActions::saveChosen(const juce::File& file)
{
    std::vector<uint8_t> bytes;
    {
        const juce::ScopedLock lock(processor.documentLock);
        bytes = writeMod31(processor.document.song);
    }
    const juce::String path = file.getFullPathName();
    if (!file.replaceWithData(bytes.data(), bytes.size()))
    {
        page.sendSongError("could not write " + path);
        return;
    }
    page.trace("[FILE] saved " + path + " (" + juce::String(static_cast<juce::int64>(bytes.size())) + " bytes)");
}

void FileActions::sampleChosen(const juce::File& file, int slot, int index, const ResampleOptions& options)
{
    const juce::String fileName = file.getFileName();
    if (file.hasFileExtension("ins;ahx;hvl"))
    {
        juce::MemoryBlock block;
        if (!file.loadFileAsData(block))
        {
            page.sendSongError("cannot read " + fileName);
            return;
        }
        const std::vector<uint8_t> bytes = bytesOf(block);
        block.reset();
        std::string error;
        std::string delta;
        {
            const juce::ScopedLock lock(processor.documentLock);
            error = processor.document.importSynthFile(slot, bytes.data(), bytes.size(), index, &delta);
        }
        if (!error.empty())
        {
            page.sendSongError(utf8(error));
            return;
        }
        page.sendSongDelta(delta, true);
        page.trace("[FILE] synth instrument(s) from " + fileName + " into slot " + juce::String(slot));
        return;
    }

    std::vector<float> samples;
    double rate = 0.0;
    if (!readAudioFileMono(file, samples, rate))
    {
        page.sendSongError("cannot read " + fileName);
        return;
    }
    std::string error;
    std::string delta;
    {
        const juce::ScopedLock lock(processor.documentLock);
        error = processor.document.importSampleAudio(slot, std::move(samples), rate, options,
                                                     nameWithoutExtension(fileName).toStdString(), &delta);
    }
    if (!error.empty())
    {
        page.sendSongError(utf8(error));
        return;
    }
    page.sendSongDelta(delta, false);
    page.trace("[FILE] imported " + fileName + " into slot " + juce::String(slot));
}

void FileActions::waveChosen(const juce::File& file, int slot, int synthSlot)
{
    const juce::String fileName = file.getFileName();
    std::vector<float> samples;
    double rate = 0.0;
    if (!readAudioFileMono(file, samples, rate))
    {
        page.sendSongError("cannot read " + fileName);
        return;
    }
    std::string error;
    std::string delta;
    {
        const juce::ScopedLock lock(processor.documentLock);
        error = processor.document.loadSynthWave(slot, synthSlot, samples.data(), static_cast<int64_t>(samples.size()),
                                                 rate, nameWithoutExtension(fileName).toStdString(), &delta);
    }
    if (!error.empty())
    {
        page.sendSongError(utf8(error));
        return;
    }
    page.sendSongDelta(delta, true);
    page.trace("[FILE] wave " + fileName + " for the synth in slot " + juce::String(synthSlot));
}

} // namespace vx27
