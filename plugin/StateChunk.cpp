/*
 * Saves and restores the state chunk the host keeps. Saving collects the selected pattern, the
 * song image and a parameter copy through StateChunkAccess, builds the XML with makeStateXml and
 * serialises it into a fresh block. Restoring parses the block with chunkXml and checks the root
 * tag. It then applies the parameter element through restoreParameters and setClamped, decodes the
 * Base64 song and hands it to the loader; playback is reset only when the loader accepts the song.
 * Both entry points catch every exception and report through the log callback.
 */
#include "plugin/StateChunk.h"

#include "edit/Base64.h"
#include "plugin/PluginIdentity.h"

#include <cmath>
#include <cstring>

namespace vx27 {

namespace {

constexpr const char* kRootTag = "Vexilo27State";
constexpr const char* kTreeType = "Vexilo27"; // the parameter tree's state type
constexpr const char* kSongTag = "Song";
constexpr const char* kParamTag = "PARAM";
constexpr int64_t kChunkHeaderBytes = 8;      // "VC2!" and the text length
constexpr uint32_t kChunkMagic = 0x21324356;  // "VC2!" read as a little-endian word

// Assembles the word from the bytes in a fixed order whatever the machine's byte order: bytes 01
// 00 00 00 give 1.
uint32_t readLe32(const uint8_t* p) noexcept
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
         | (static_cast<uint32_t>(p[3]) << 24);
}

// Sets the copy's "PARAM" for `id` to `value` clamped to the parameter's range. False when the
// copy holds no such child.
bool setClamped(juce::ValueTree& copy, const juce::RangedAudioParameter& parameter, const juce::String& id,
                double value)
{
    auto child = copy.getChildWithProperty("id", id);
    if (!child.isValid())
        return false;
    const auto& range = parameter.getNormalisableRange();
    // Example: Sync/LPB has the range 1..16, so a stored 40 becomes 16; a choice parameter's range
    // runs from 0 to its last index.
    const double clamped = juce::jlimit(static_cast<double>(range.start), static_cast<double>(range.end), value);
    child.setProperty("value", static_cast<float>(clamped), nullptr);
    return true;
}

// Applies the chunk's parameter element to the tree; answers how many were taken and lists the
// entries that were not.
int restoreParameters(juce::AudioProcessorValueTreeState& parameters, const juce::XmlElement& element,
                      juce::StringArray& dropped)
{
    int count = 0;
    // Changes go into a copy that replaces the tree once at the end, so an exception in the loop
    // leaves the live parameters untouched, and any parameter the chunk omits keeps its current
    // value.
    auto copy = parameters.copyState();
    for (auto* child : element.getChildIterator())
    {
        const juce::String id = child->getStringAttribute("id");
        auto* parameter = id.isEmpty() ? nullptr : parameters.getParameter(id);
        // A wrong tag, an unknown or empty identifier, or a missing value drops the entry and
        // records its identifier for the log.
        if (!child->hasTagName(kParamTag) || parameter == nullptr || !child->hasAttribute("value"))
        {
            dropped.add("PARAM " + id);
            continue;
        }
        const double value = child->getStringAttribute("value").getDoubleValue();
        if (!std::isfinite(value))
        {
            dropped.add("PARAM " + id + " (non-finite)");
            continue;
        }
        // A false answer, where the copy has no child with this identifier, is neither counted nor
        // listed as dropped.
        if (setClamped(copy, *parameter, id, value))
            ++count;
    }
    parameters.replaceState(copy);
    return count;
}

} // namespace

juce::String logSafeText(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return juce::String(safe);
}

std::unique_ptr<juce::XmlElement> chunkXml(const void* data, int64_t sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= kChunkHeaderBytes)
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (readLe32(bytes) != kChunkMagic)
        return nullptr;
    const int64_t stored = readLe32(bytes + 4);
    // The bound below 2^31 keeps the cast of the length to int below in range.
    if (stored <= 0 || stored >= (int64_t(1) << 31))
        return nullptr;
    // A truncated block is read as far as it goes: 20 bytes with a stored length of 100 yield the
    // 12 text bytes present.
    const int64_t length = std::min(stored, sizeInBytes - kChunkHeaderBytes);
    const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + kChunkHeaderBytes),
                                             static_cast<int>(length));
    return juce::parseXML(text);
}

std::unique_ptr<juce::XmlElement> makeStateXml(const std::vector<uint8_t>& image,
                                               const juce::ValueTree& parameterTree, int patternSelected)
{
    auto root = std::make_unique<juce::XmlElement>(juce::String(kRootTag));
    root->setAttribute("stateVersion", kStateVersion);
    root->setAttribute("engineVersion", kEngineVersion);
    root->setAttribute("patternSelected", patternSelected);
    auto* song = root->createNewChildElement(kSongTag);
    song->addTextElement(juce::String(base64Encode(image.data(), image.size())));
    // An invalid tree yields no XML; the chunk then carries no parameter element, and a later
    // restore changes no parameters.
    if (auto tree = parameterTree.createXml())
        root->addChildElement(tree.release());
    return root;
}

void saveStateChunk(const StateChunkAccess& access, juce::MemoryBlock& destination)
{
    try
    {
        // The pattern callback may be empty, and then 0 is stored.
        const int pattern = access.patternSelected ? access.patternSelected() : 0;
        const std::vector<uint8_t> image = access.writeSongImage();
        const auto tree = access.parameters->copyState();
        const auto root = makeStateXml(image, tree, pattern);
        // Built aside, so a failure half-way leaves the host's block as it was.
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary(*root, chunk);
        destination.swapWith(chunk);
    }
    catch (...)
    {
        if (access.log)
            access.log("[STATE] getStateInformation threw; nothing written");
    }
}

void restoreStateChunk(const StateChunkAccess& access, const void* data, int sizeInBytes)
{
    try
    {
        const auto root = chunkXml(data, sizeInBytes);
        // A missing, malformed or foreign chunk returns here, before anything is changed.
        if (root == nullptr || !root->hasTagName(kRootTag))
        {
            access.log("[STATE] ignored: not a Vexilo '27 state (" + juce::String(sizeInBytes) + " bytes)");
            return;
        }

        int count = 0;
        juce::StringArray dropped;
        if (auto* tree = root->getChildByName(kTreeType))
            count = restoreParameters(*access.parameters, *tree, dropped);

        juce::String songText = "no song";
        if (auto* songElement = root->getChildByName(kSongTag))
        {
            const std::string text = songElement->getAllSubText().trim().toStdString();
            std::vector<uint8_t> bytes;
            // Text that fails to decode leaves songText at "no song" and the current song in
            // place.
            if (base64Decode(text, bytes))
            {
                const std::string error = access.loadSongData(bytes.data(), bytes.size());
                if (!error.empty())
                {
                    songText = "song NOT loaded (" + logSafeText(error) + "), current song kept";
                }
                else
                {
                    // The pattern attribute defaults to 0 when absent; the reset runs only after
                    // the loader has accepted the bytes.
                    access.resetAfterSongLoad(root->getIntAttribute("patternSelected", 0));
                    songText = "song " + juce::String(static_cast<juce::int64>(bytes.size())) + " bytes";
                }
            }
        }

        const juce::String droppedText = dropped.isEmpty() ? juce::String() : "; dropped: " + dropped.joinIntoString(", ");
        // A full restore from this build logs, for example, "[STATE] restored v1 state (engine
        // 801): 37 params by ID, song 1234 bytes".
        access.log("[STATE] restored v" + juce::String(root->getIntAttribute("stateVersion", 0)) + " state (engine "
                   + juce::String(root->getIntAttribute("engineVersion", 0)) + "): " + juce::String(count)
                   + " params by ID, " + songText + droppedText);
    }
    catch (...)
    {
        if (access.log)
            access.log("[STATE] setStateInformation threw; current state kept");
    }
}

} // namespace vx27
