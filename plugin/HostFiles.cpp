#include "plugin/HostFiles.h"

namespace vx27 {

juce::File getLogFolder()
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory)
        .getChildFile(juce::String("Quorvane_") + "Vexilo27");
}

juce::PropertiesFile::Options settingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Vexilo27";
    options.filenameSuffix = "settings";
    options.folderName = "Quorvane";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File settingsFileLocation()
{
    const auto options = settingsFileOptions();
   #if JUCE_LINUX || JUCE_BSD
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile(options.folderName)
        .getChildFile(options.applicationName + "." + options.filenameSuffix);
   #else
    return options.getDefaultFile();
   #endif
}

std::unique_ptr<juce::PropertiesFile> openSettingsFile()
{
    return std::make_unique<juce::PropertiesFile>(settingsFileLocation(), settingsFileOptions());
}

std::unique_ptr<juce::FileLogger> openHostLog()
{
    return std::make_unique<juce::FileLogger>(getLogFolder().getChildFile("host.log"),
                                              "Vexilo '27 host log", kLogTrimBytes);
}

std::shared_ptr<juce::FileLogger> openTraceLog()
{
    // Kept until the module goes: a logger made again would write its banner again.
    static std::shared_ptr<juce::FileLogger> logger;
    const auto file = getLogFolder().getChildFile("ui_trace.log");
    if (logger == nullptr)
        logger = std::make_shared<juce::FileLogger>(file, "Vexilo '27 UI<->engine trace", kLogTrimBytes);
    else
        juce::FileLogger::trimFileSize(logger->getLogFile(), kLogTrimBytes);
    return logger;
}

juce::File defaultSaveFolder()
{
    // A chooser opened on a missing folder would propose a file that cannot be written.
    const auto documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    if (documents.isDirectory())
        return documents;
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

juce::var settingTextToVar(const juce::String& text)
{
    if (text.isNotEmpty() && text.containsOnly("0123456789.-"))
        return text.getDoubleValue();
    return text;
}

} // namespace vx27
