#pragma once
// The two files the processor keeps outside the host project: the settings file that every
// instance on the machine shares, and the host log in the log folder under the temp directory;
// and the folder a save starts in.

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace vx27 {

inline constexpr juce::int64 kLogTrimBytes = 131072; // a log is cut to its last 128 KiB on open

// "Quorvane_Vexilo27" under the system's temporary directory ($TMPDIR, else /tmp). Creates nothing.
juce::File getLogFolder();

// The framework's properties-file options for the settings file.
juce::PropertiesFile::Options settingsFileOptions();

// Where the settings file lives: "Quorvane/Vexilo27.settings" under the user's configuration
// folder (~/.config on Linux) rather than the framework's default of a folder in the home directory.
juce::File settingsFileLocation();

// Opens (and reads, when it exists) the settings file. Message thread or constructor.
std::unique_ptr<juce::PropertiesFile> openSettingsFile();

// Opens the host log, trimming an existing file and writing the framework's start banner.
std::unique_ptr<juce::FileLogger> openHostLog();

// The editors' trace log, "ui_trace.log" in the log folder: one logger for the whole process,
// so its start banner is written once however many editors come and go. Each call after the
// first trims the file to its last 128 KiB again. Message thread.
std::shared_ptr<juce::FileLogger> openTraceLog();

// The folder a save proposes: the desktop's configured documents folder (the XDG user folder,
// else ~/Documents) when it exists, else the home folder. Creates nothing.
juce::File defaultSaveFolder();

// A stored setting as the panel receives it: a text made only of "0123456789.-" (and not empty)
// becomes the number the framework reads from it, anything else stays text.
juce::var settingTextToVar(const juce::String& text);

} // namespace vx27
