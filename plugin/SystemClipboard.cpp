#include "plugin/SystemClipboard.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vx27 {

namespace {

constexpr int kWriteAttempts = 10;
constexpr int kExtraReads = 5;
constexpr int kRetryPauseMs = 10;
constexpr double kReadBudgetMs = 250.0;

// Without an X server JUCE's clipboard calls do nothing and read "": there is nothing to retry or
// wait for. JUCE's display list is empty exactly then.
bool haveDisplay()
{
    return !juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}

} // namespace

void setSystemClipboardText(const std::string& text)
{
    if (!haveDisplay())
        return;
    const juce::String wanted = juce::String::fromUTF8(text.c_str());
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt)
    {
        juce::SystemClipboard::copyTextToClipboard(wanted);
        if (juce::SystemClipboard::getTextFromClipboard() == wanted)
            return;
        juce::Thread::sleep(kRetryPauseMs);
    }
}

std::string getSystemClipboardText()
{
    if (!haveDisplay())
        return {};
    const double start = juce::Time::getMillisecondCounterHiRes();
    juce::String text = juce::SystemClipboard::getTextFromClipboard();
    for (int read = 0; read < kExtraReads && text.isEmpty(); ++read)
    {
        if (juce::Time::getMillisecondCounterHiRes() - start >= kReadBudgetMs)
            break;
        juce::Thread::sleep(kRetryPauseMs);
        text = juce::SystemClipboard::getTextFromClipboard();
    }
    return text.toStdString();
}

} // namespace vx27
