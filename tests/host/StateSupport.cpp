/*
 * Converts between the raw chunk the plug-in writes and the form JUCE's VST3 hosting passes
 * through getStateInformation and setStateInformation: a binary-wrapped "VST3PluginState" XML
 * element whose "IComponent" child holds the chunk as Base64. hostStateFor builds that wrapper and
 * restoreChunk hands it to the plug-in, while componentChunk undoes it and also strips the trailer
 * JUCE's wrapper appends. chunkSongImage then reads the song out of such a chunk, and stateLines
 * picks the "[STATE]" lines out of a host log.
 */
#include "StateSupport.h"

#include <cstring>

namespace vx27host {

juce::MemoryBlock hostStateFor(const juce::MemoryBlock& chunk)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary(state, wrapped);
    return wrapped;
}

juce::MemoryBlock componentChunk(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock wrapped;
    plugin.getStateInformation(wrapped);
    juce::MemoryBlock chunk;
    // Any step that fails leaves the chunk empty; a Base64 text that does not decode is reset so
    // that no partial bytes survive.
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary(wrapped.getData(), static_cast<int>(wrapped.getSize())))
        if (const auto* component = xml->getChildByName("IComponent"))
            if (!chunk.fromBase64Encoding(component->getAllSubText()))
                chunk.reset();
    // JUCE's VST3 wrapper appends its own block (eight zero bytes, a value tree, its size and
    // "JUCEPrivateData") after the plug-in's chunk.
    const std::string magic = "JUCEPrivateData";
    const auto size = static_cast<uint64_t>(chunk.getSize());
    // The trailer holds at least the eight zero bytes, the 8-byte size and the magic, so shorter
    // chunks are left as they are.
    if (size >= magic.size() + 16)
    {
        const auto* bytes = static_cast<const char*>(chunk.getData());
        if (std::memcmp(bytes + size - magic.size(), magic.data(), magic.size()) == 0)
        {
            uint64_t privateSize = 0;
            std::memcpy(&privateSize, bytes + size - magic.size() - 8, 8);
            // The declared size must fit in front of its own trailer bytes, or the subtraction
            // below would wrap. For example, a 100-byte chunk with a 40-byte value tree keeps 100
            // - 15 - 16 - 40 = 29 bytes.
            if (privateSize <= size - magic.size() - 16)
                chunk.setSize(static_cast<size_t>(size - magic.size() - 16 - privateSize));
        }
    }
    return chunk;
}

void restoreChunk(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& chunk)
{
    const auto wrapped = hostStateFor(chunk);
    plugin.setStateInformation(wrapped.getData(), static_cast<int>(wrapped.getSize()));
}

bool chunkSongImage(const juce::MemoryBlock& chunk, std::vector<uint8_t>& image)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize()));
    if (xml == nullptr || !xml->hasTagName("Vexilo27State"))
        return false;
    const auto* song = xml->getChildByName("Song");
    juce::MemoryOutputStream bytes;
    // The Base64 text is trimmed before decoding, so whitespace around it in the element does not
    // reach the decoder.
    if (song == nullptr || !juce::Base64::convertFromBase64(bytes, song->getAllSubText().trim()))
        return false;
    const auto* data = static_cast<const uint8_t*>(bytes.getData());
    image.assign(data, data + bytes.getDataSize());
    return true;
}

std::vector<std::string> stateLines(const juce::File& hostLog)
{
    std::vector<std::string> lines;
    juce::StringArray all;
    hostLog.readLines(all);
    for (const auto& line : all)
        if (line.startsWith("[STATE]"))
            lines.push_back(line.toStdString());
    return lines;
}

} // namespace vx27host
