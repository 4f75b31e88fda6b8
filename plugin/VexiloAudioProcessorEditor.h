#pragma once
// The plug-in window: one web view that fills it and shows the panel, the size rules, the
// panel bridge (six events in, script calls out) and a 33 ms timer that keeps the page in step
// with the song, the playhead and the host parameters. Everything here runs on the message
// thread; the editor lives between the host's opening and closing of the window.

#include "plugin/CornerGrip.h"
#include "plugin/EditorRules.h"
#include "ui/FileActions.h"
#include "ui/WebViewHost.h"
#include "ui/X11ErrorGuard.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class VexiloAudioProcessor;
namespace vx27test { struct EditorProbe; }

// The panel's browser: decides which navigations stay inside the panel and hands external
// links to the system browser.
class QRVWebView : public vx27::WebViewHost
{
public:
    explicit QRVWebView(const Options& options);
    ~QRVWebView() override;

    bool pageAboutToLoad(const juce::String& url) override;
    void newWindowAttemptingToLoad(const juce::String& url) override;
    void openExternally(const juce::String& url);

    std::function<void(const juce::String&)> onExternalLinkOpened;
    std::function<bool(const juce::String&)> shouldLoadPage; // empty: every page may load
};

class VexiloAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit VexiloAudioProcessorEditor(VexiloAudioProcessor& processor);
    ~VexiloAudioProcessorEditor() override;

    void resized() override;

    // The one way into the page: window.fn(args) when the page has fn, with args as data
    // (WebViewHost::callPage).
    void callPanel(const juce::String& fn, const juce::String& args);
    void sendParam(const juce::String& id, float value);
    void sendSongDelta(const std::string& delta, bool forceReport);
    void sendFullSong();
    void sendSongError(const juce::String& text);

    // The milliseconds counter the resize guard and the recovery budget read (tests may replace it).
    std::function<uint32_t()> clock = [] { return juce::Time::getMillisecondCounter(); };

private:
    friend struct vx27test::EditorProbe;

    void timerCallback() override;
    vx27::WebViewHost::Options createWebOptions();

    // Resource provider, trace and guards.
    std::optional<vx27::WebViewHost::Resource> provideResource(const juce::String& path);
    std::optional<vx27::WebViewHost::Resource> serveResource(const juce::String& path);
    void trace(const juce::String& text);
    bool allowPageLoad(const juce::String& url);
    void logExternalLink(const juce::String& url);

    // The six event handlers.
    void onUiParamChange(const juce::var& payload);
    void onUiSongEdit(const juce::var& payload);
    void handleFileAction(const juce::var& payload);
    void onUiPref(const juce::var& payload);
    void onUiJsError(const juce::var& payload);
    void onUiReady(const juce::var& payload);

    // The page went with its web process or its helper: load it again (starting a new helper
    // when that went), within the recovery budget; beyond it, stop and say so in the window.
    void onPageGone(bool helperEnded);
    void recoverPage(bool helperEnded);
    // Stops recovering, ends the helper and says so in the window and the trace.
    void stopRecovery(const juce::String& why);
    // After a stop: tries again once the window is shown after being hidden. Timer.
    void retryWhenShown();

    // A parameter's plain value: getValue clamped to 0..1, converted and snapped.
    static float plainValue(juce::RangedAudioParameter& parameter);
    // The compatibility report after a whole song or a delta that touched samples or orders.
    void sendPtSafe();
    // False while the editor's window cannot be seen: the page is hidden and gets nothing, and
    // the song changes queued meanwhile are kept for it (or, when too many, replaced by the
    // whole song) until it can be seen again.
    bool pageCanBeSeenThisTick();

    // First in, last out: X errors about the editor's windows stay away from the host's handler
    // for the editor's whole life and until the framework has destroyed its window.
    vx27::X11ErrorGuard xErrorGuard{vx27::X11ErrorGuard::Placement::onTop};
    int pageLoadCount = 0;
    int resizesInWindow = 0;
    int readyCount = 0;
    uint32_t resizeWindowStart = 0;
    bool pageGuardLogged = false;
    bool resizeStormLogged = false;
    juce::Rectangle<int> lastWebViewBounds;
    vx27::QRVSizeConstrainer sizeConstrainer;
    juce::String tracePrefix;
    VexiloAudioProcessor& processor;
    std::unordered_map<juce::String, juce::RangedAudioParameter*> paramsById;
    std::unordered_map<juce::String, float> lastSentValues;
    bool panelReady = false;
    int lastSongGeneration = -1;
    std::vector<std::string> linesWhileHidden; // song changes queued while the page could not be seen
    std::size_t bytesWhileHidden = 0;
    std::unique_ptr<vx27::FileActions> fileActions; // the chooser and a module waiting for the picker
    std::unique_ptr<QRVWebView> webView;
    std::unique_ptr<vx27::CornerGrip> cornerGrip; // the corner resizer shown through the page
    std::shared_ptr<juce::FileLogger> traceLog; // one for the whole process (openTraceLog)
    // Recovery of a lost page: the budget, the navigation the editor itself starts for it (which
    // the page-load guard does not count), and the stop until the window is shown again.
    vx27::RecoveryBudget recoveryBudget;
    int recoveries = 0;
    int silentHelpers = 0; // helpers in a row stopped for not saying hello in time
    bool recoveryLoad = false;
    bool recoveryStopped = false;
    int showPhase = 0; // since the stop: 0, 1 seen shown, 2 then hidden, 3 shown again
    uint32_t lastViewableCheck = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VexiloAudioProcessorEditor)
};
