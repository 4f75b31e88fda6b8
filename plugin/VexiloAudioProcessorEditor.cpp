/*
 * Hosts the panel, a web page served from memory, in a web view and connects it to the processor.
 * The page's six named events reach handlers that set host parameters, edit the song under
 * documentLock, run file actions, store settings, trace script errors or, on "uiReady", send the
 * whole state. Each timer tick sends the page what changed: a whole song when songGeneration
 * moved, the processor's queued panel lines as deltas, the latest play snapshot and any parameter
 * whose value differs from the one last sent. While the page cannot be seen, lines are held aside;
 * a lost page is reloaded within a budget, and once recovery stops, a shown, hidden, shown cycle
 * of the window restarts it. The editor marks itself open in the processor for its lifetime.
 */
#include "plugin/VexiloAudioProcessorEditor.h"

#include "edit/PlayheadJson.h"
#include "plugin/HostFiles.h"
#include "plugin/Parameters.h"
#include "plugin/PluginIdentity.h"
#include "plugin/VexiloAudioProcessor.h"
#include "ui/WindowShape.h"
#include "ui/panel/PanelHtml.h"

#include <cmath>
#include <limits>

namespace {

// Index i of this list names the event that handler i of createWebOptions receives, so both lists
// must keep the same order and the same six entries.
const char* const kEventNames[] = {"uiParamChange", "uiSongEdit", "uiFileAction", "uiPref", "uiJsError", "uiReady"};

using vx27::utf8;

} // namespace

// --- web view -------------------------------------------------------------------------------

QRVWebView::QRVWebView(const Options& options) : vx27::WebViewHost(options) {}

// The callbacks are cleared before the base class is torn down, so no load check or link report
// can reach the editor from then on.
QRVWebView::~QRVWebView()
{
    shouldLoadPage = nullptr;
    onExternalLinkOpened = nullptr;
}

// An external URL goes to the system browser and is refused in the view; any other load is allowed
// when no filter is set or the filter returns true.
bool QRVWebView::pageAboutToLoad(const juce::String& url)
{
    if (vx27::isExternalUrl(url, getResourceProviderRoot()))
    {
        openExternally(url);
        return false;
    }
    return !shouldLoadPage || shouldLoadPage(url);
}

// A new window is never opened in the view: an external URL goes to the system browser and any
// other URL is dropped.
void QRVWebView::newWindowAttemptingToLoad(const juce::String& url)
{
    if (vx27::isExternalUrl(url, getResourceProviderRoot()))
        openExternally(url);
}

void QRVWebView::openExternally(const juce::String& url)
{
    // Not juce::URL::launchInDefaultBrowser: that goes through a shell, where a link could
    // run commands.
    vx27::launchInDefaultBrowser(url);
    // Called after the browser launch is requested, so the editor's trace records each link
    // opened.
    if (onExternalLinkOpened)
        onExternalLinkOpened(url);
}

// --- editor ---------------------------------------------------------------------------------

VexiloAudioProcessorEditor::VexiloAudioProcessorEditor(VexiloAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    // Set before anything else; the processor's timer queues panel lines only while this is true,
    // and the destructor clears it.
    processor.editorOpen = true;

    // Only ranged parameters are kept, keyed by paramID; the same map serves changes coming from
    // the page and values going to it.
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            paramsById[ranged->paramID] = ranged;

    traceLog = vx27::openTraceLog();
    // The prefix is derived from the processor's address, one per instance, and goes before every
    // trace line.
    tracePrefix = vx27::tracePrefixFor(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&processor)));

    // The primary display may be missing: the trace then reports a scale of 1.0, and
    // initialEditorSize gets false and a height of 0.
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    trace("[EDITOR] constructed; WebKitGTK runtime " + vx27::WebViewHost::runtimeVersion()
          + "; primary display scale " + vx27::twoDecimals(primary != nullptr ? primary->scale : 1.0)
          + "; build " + vx27::kBuildVersion + "-" + vx27::kBuildStamp);

    // FileActions reaches the panel only through these callbacks, which capture this; the
    // destructor resets fileActions before the web view for that reason.
    vx27::FilePage page;
    page.callPanel = [this](const juce::String& fn, const juce::String& args) { callPanel(fn, args); };
    page.sendSongError = [this](const juce::String& text) { sendSongError(text); };
    page.sendSongDelta = [this](const std::string& delta, bool forceReport) { sendSongDelta(delta, forceReport); };
    page.sendFullSong = [this] { sendFullSong(); };
    page.trace = [this](const juce::String& line) { trace(line); };
    page.anchor = this;
    fileActions = std::make_unique<vx27::FileActions>(processor, std::move(page));

    webView = std::make_unique<QRVWebView>(createWebOptions());
    webView->onExternalLinkOpened = [this](const juce::String& url) { logExternalLink(url); };
    webView->shouldLoadPage = [this](const juce::String& url) { return allowPageLoad(url); };
    webView->onNotice = [this](const juce::String& line) { trace(line); };
    webView->onPageGone = [this](bool helperEnded) { onPageGone(helperEnded); };
    addAndMakeVisible(*webView);

    setWantsKeyboardFocus(true);

    // Both limits have the 1.25 ratio that dragging keeps, so an 800-wide window is 640 tall.
    sizeConstrainer.setSizeLimits(640, 512, 1920, 1536);
    sizeConstrainer.dragAspectRatio = 1.25;
    setResizable(true, true);
    setConstrainer(&sizeConstrainer);
    // Must follow setResizable(true, true), which creates resizableCorner.
    cornerGrip = std::make_unique<vx27::CornerGrip>(resizableCorner.get(), *webView);

    const auto size = vx27::initialEditorSize(primary != nullptr,
                                              primary != nullptr ? primary->userArea.getHeight() : 0);
    setSize(size.x, size.y);

    // The root is answered by serveResource with the panel's HTML.
    webView->goToURL(vx27::WebViewHost::getResourceProviderRoot());
    // Ticks do nothing but housekeeping until the page's "uiReady" sets panelReady.
    startTimer(vx27::kEditorTimerMs);

    // Keys a host hands the view through IPlugView::onKeyDown/onKeyUp (the VST3 wrapper's
    // host-keys patch calls this with down, character, virtual key code and modifiers).
    getProperties().set("onHostKey", juce::var(juce::var::NativeFunction([this](const juce::var::NativeFunctionArgs& a) {
        // False when the view is gone or fewer than four arguments came; otherwise the key goes to
        // the view and its answer is returned.
        if (webView == nullptr || a.numArguments < 4)
            return juce::var(false);
        return juce::var(webView->passHostKey(static_cast<bool>(a.arguments[0]), static_cast<char16_t>(static_cast<int>(a.arguments[1])),
                                              static_cast<int16_t>(static_cast<int>(a.arguments[2])),
                                              static_cast<int16_t>(static_cast<int>(a.arguments[3]))));
    })));
}

// The timer stops first, so no tick runs on parts being destroyed; panel lines are cleared because
// nothing drains them once editorOpen is false, and the constrainer, a member, is detached last.
VexiloAudioProcessorEditor::~VexiloAudioProcessorEditor()
{
    stopTimer();
    processor.editorOpen = false;
    processor.panelLines.clear();
    fileActions.reset();
    cornerGrip.reset();
    webView.reset();
    setConstrainer(nullptr);
}

vx27::WebViewHost::Options VexiloAudioProcessorEditor::createWebOptions()
{
    // Each build keeps WebKit's data and cache in a folder of its own.
    const auto folder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                            .getChildFile("Quorvane")
                            .getChildFile("Vexilo27")
                            .getChildFile("WebView2")
                            .getChildFile(juce::String(vx27::kBuildVersion) + "-" + vx27::kBuildStamp);
    // The bridge script is installed as a user script, so the page can send the events registered
    // below.
    const auto bridge = vx27::bridgeScript();
    auto options = vx27::WebViewHost::Options()
                       .withDataFolder(folder)
                       .withResourceProvider([this](const juce::String& path) { return provideResource(path); })
                       .withUserScript(juce::String::fromUTF8(bridge.data(), static_cast<int>(bridge.size())));
    using Handler = void (VexiloAudioProcessorEditor::*)(const juce::var&);
    // Same order as kEventNames; the loop pairs them by index.
    const Handler handlers[] = {&VexiloAudioProcessorEditor::onUiParamChange, &VexiloAudioProcessorEditor::onUiSongEdit,
                                &VexiloAudioProcessorEditor::handleFileAction, &VexiloAudioProcessorEditor::onUiPref,
                                &VexiloAudioProcessorEditor::onUiJsError, &VexiloAudioProcessorEditor::onUiReady};
    for (std::size_t i = 0; i < std::size(handlers); ++i)
    {
        const juce::String name = kEventNames[i];
        const Handler handler = handlers[i];
        // The name and member pointer are copied into each listener; an exception from a handler
        // is caught and traced, so one bad payload leaves the editor and the page running.
        options = options.withEventListener(juce::Identifier(name), [this, name, handler](const juce::var& payload) {
            try
            {
                (this->*handler)(payload);
            }
            catch (...)
            {
                trace("[BRIDGE] exception in " + name + " (ignored; state kept)");
            }
        });
    }
    return options;
}

void VexiloAudioProcessorEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // countResize updates the count, the window start and the logged flag; the numbers in the
    // trace text are that window's.
    if (vx27::countResize(clock(), sizeConstrainer.userDragging, resizesInWindow, resizeWindowStart, resizeStormLogged))
        trace("[LOOP GUARD] resize storm: 50 resizes within 2 s (now " + juce::String(w) + "x" + juce::String(h) + ")");
    if (webView == nullptr)
        return;
    // Bounds are set only when webViewNeedsBounds says they differ from the last ones set.
    if (!vx27::webViewNeedsBounds(lastWebViewBounds, w, h))
        return;
    lastWebViewBounds = {0, 0, w, h};
    webView->setBounds(lastWebViewBounds);
}

// --- resource provider, trace and guards ----------------------------------------------------

std::optional<vx27::WebViewHost::Resource> VexiloAudioProcessorEditor::provideResource(const juce::String& path)
{
    // Any exception while serving becomes "not found", so a failure never leaves the web view's
    // request unanswered.
    try
    {
        return serveResource(path);
    }
    catch (...)
    {
        return std::nullopt;
    }
}

std::optional<vx27::WebViewHost::Resource> VexiloAudioProcessorEditor::serveResource(const juce::String& path)
{
    // Four paths give the panel: empty, "/", "/panel.html" and "/index.html"; anything else is
    // traced and refused.
    if (path.isEmpty() || path == "/" || path == "/panel.html" || path == "/index.html")
    {
        const auto html = vx27::panelHtml();
        vx27::WebViewHost::Resource resource;
        resource.data.resize(html.size());
        std::memcpy(resource.data.data(), html.data(), html.size());
        resource.mimeType = "text/html";
        return resource;
    }
    trace("[ResourceRequest] UNRECOGNISED path (not served): " + path);
    return std::nullopt;
}

void VexiloAudioProcessorEditor::trace(const juce::String& text)
{
    if (traceLog != nullptr)
        traceLog->logMessage(vx27::traceLineText(tracePrefix + text));
}

bool VexiloAudioProcessorEditor::allowPageLoad(const juce::String& url)
{
    // A one-shot flag set by recoverPage just before its goToURL; it lets that one load through
    // without counting it.
    if (recoveryLoad)
    {
        // The editor's own load of a page that was lost; the guard counts the page's own loads.
        recoveryLoad = false;
        trace("[PAGE] recovery load " + url);
        return true;
    }
    juce::String line;
    // allowPageLoadDecision updates the load count and the logged flag and may fill `line` for the
    // trace.
    const bool allow = vx27::allowPageLoadDecision(pageLoadCount, pageGuardLogged, url, line);
    if (line.isNotEmpty())
        trace(line);
    return allow;
}

void VexiloAudioProcessorEditor::logExternalLink(const juce::String& url)
{
    trace("[LINK] opened in system browser: " + url);
}

// --- recovery of a lost page ---------------------------------------------------------------

void VexiloAudioProcessorEditor::onPageGone(bool helperEnded)
{
    // The page's state went with it; its next "uiReady" gets everything again, as on the first
    // load. The song and its undo history live in the processor and stay as they are.
    panelReady = false;
    // A loss while recovery is stopped waits for retryWhenShown.
    if (webView == nullptr || recoveryStopped)
        return;
    // A helper that hangs before it says hello goes only after the hello time-out, too seldom
    // for the budget to see: such losses in a row are counted apart.
    silentHelpers = helperEnded && webView->lostToHelloTimeoutLast() ? silentHelpers + 1 : 0;
    // Any loss of another kind resets this count to 0.
    if (silentHelpers >= vx27::kSilentHelperLimit)
    {
        stopRecovery("the web view helper did not start " + juce::String(vx27::kSilentHelperLimit) + " times in a row");
        return;
    }
    // take consumes one recovery from the budget when one is left in the current window.
    if (recoveryBudget.take(clock()))
    {
        recoverPage(helperEnded);
        return;
    }
    stopRecovery(juce::String(vx27::kRecoveryLimit) + " within 60 s");
}

void VexiloAudioProcessorEditor::stopRecovery(const juce::String& why)
{
    recoveryStopped = true;
    webView->stopHelper();
    webView->setStatusText("The panel stopped working.\nHide this window and show it again to restart it.");
    // 0 starts the shown, hidden, shown count that retryWhenShown keeps.
    showPhase = 0;
    trace("[EDITOR] panel recovery stopped: " + why + "; next try when the window is shown again");
}

void VexiloAudioProcessorEditor::recoverPage(bool helperEnded)
{
    ++recoveries;
    trace("[EDITOR] panel recovery #" + juce::String(recoveries)
          + (helperEnded ? ": web view helper started again" : ": page loaded again"));
    // Only a helper that ended is restarted; a lost page alone is just reloaded.
    if (helperEnded)
        webView->restartHelper();
    // Set before goToURL so allowPageLoad passes this load uncounted.
    recoveryLoad = true;
    webView->goToURL(vx27::WebViewHost::getResourceProviderRoot());
}

void VexiloAudioProcessorEditor::retryWhenShown()
{
    // Hosts hide the window rather than destroy the editor: the window seen shown (with the
    // message), then hidden, then shown again is the user's close and reopen. Looked at about
    // four times a second, only while stopped.
    const uint32_t now = clock();
    // The unsigned difference stays correct when the clock wraps; checks come at least 250 ms
    // apart.
    if (!recoveryStopped || webView == nullptr || now - lastViewableCheck < 250)
        return;
    lastViewableCheck = now;
    auto* peer = getPeer();
    const bool viewable = peer != nullptr && vx27::windowIsViewable(reinterpret_cast<unsigned long>(peer->getNativeHandle()));
    // Phase 0 waits for viewable, 1 for not viewable, 2 for viewable again: viewable, hidden,
    // viewable reaches 3; a window already viewable when recovery stopped passes phase 0 on the
    // first check.
    if (viewable != (showPhase == 1))
        ++showPhase;
    if (showPhase < 3)
        return;
    // The budget starts afresh with one recovery taken for the restart below.
    recoveryStopped = false;
    silentHelpers = 0;
    recoveryBudget.reset();
    recoveryBudget.take(clock());
    webView->setStatusText({});
    // true, because stopRecovery stopped the helper.
    recoverPage(true);
}

// --- page to native -------------------------------------------------------------------------

void VexiloAudioProcessorEditor::onUiParamChange(const juce::var& payload)
{
    // The page names the parameter by its paramID in "path".
    const auto id = payload.getProperty("path", juce::var()).toString();
    const auto it = paramsById.find(id);
    if (it == paramsById.end())
    {
        trace("[UI->ENGINE] ignored unknown path " + id);
        return;
    }
    // An empty result means the payload held no usable value, and nothing changes.
    const auto value = vx27::paramChangeValue(payload);
    if (!value)
        return;
    const double v = *value;
    auto& parameter = *it->second;
    // The value is snapped to a legal plain value, then normalised, inside one gesture, so the
    // host records a single change.
    parameter.beginChangeGesture();
    const auto& range = parameter.getNormalisableRange();
    parameter.setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(static_cast<float>(v))));
    parameter.endChangeGesture();
    // Recorded as read back through plainValue, so the timer's comparison matches and does not
    // send it back.
    lastSentValues[id] = plainValue(parameter); // so the timer does not echo it
}

void VexiloAudioProcessorEditor::onUiSongEdit(const juce::var& payload)
{
    // The edit runs under documentLock; error and delta are copied out and sent after the lock is
    // released.
    const auto op = payload.getProperty("op", juce::var()).toString().toStdString();
    std::string error;
    std::string delta;
    {
        const juce::ScopedLock lock(processor.documentLock);
        error = processor.document.applySongEdit(op, &delta);
    }
    // An error and a delta can both be sent; an empty delta sends nothing.
    if (!error.empty())
        sendSongError(utf8(error));
    sendSongDelta(delta, false);
}

void VexiloAudioProcessorEditor::handleFileAction(const juce::var& payload)
{
    fileActions->handle(payload);
}

void VexiloAudioProcessorEditor::onUiPref(const juce::var& payload)
{
    const auto key = payload.getProperty("key", juce::var()).toString();
    // A payload without a key stores nothing.
    if (key.isEmpty())
        return;
    processor.writeSetting(key, payload.getProperty("value", juce::var()));
}

void VexiloAudioProcessorEditor::onUiJsError(const juce::var& payload)
{
    // A missing "line" shows as 0.
    trace("[UI JS ERROR] " + payload.getProperty("message", juce::var()).toString() + " ("
          + payload.getProperty("source", juce::var()).toString() + ":"
          + payload.getProperty("line", juce::var(0)).toString() + ")");
}

void VexiloAudioProcessorEditor::onUiReady(const juce::var&)
{
    // Every page load, recoveries included, ends in "uiReady" and resends everything.
    ++readyCount;
    panelReady = true;
    // Not juce::JSON::toString: it writes control characters as escapes JSON lacks (\a).
    callPanel("setUiPrefs", vx27::jsonValue(processor.readSettings()));
    sendFullSong();
    // Lines queued so far describe changes the full song just sent already holds, so they are
    // dropped.
    processor.panelLines.clear();
    // Sends every parameter and so fills lastSentValues for the timer's comparison.
    for (auto& [id, parameter] : paramsById)
        sendParam(id, plainValue(*parameter));
    callPanel("setBuildInfo", vx27::jsonString("v" + juce::String(vx27::kBuildVersion) + " ("
                                               + juce::String(vx27::kEngineVersion) + ")"));
    // Traced for the first five and every hundredth, so repeated reloads do not flood the trace.
    if (readyCount <= 5 || readyCount % 100 == 0)
        trace("[UI READY] #" + juce::String(readyCount) + ": prefs, song, PT-SAFE and "
              + juce::String(static_cast<int>(paramsById.size())) + " params sent");
}

// --- native to page -------------------------------------------------------------------------

void VexiloAudioProcessorEditor::callPanel(const juce::String& fn, const juce::String& args)
{
    // Quietly does nothing once the view is gone, so callbacks running during teardown are
    // harmless.
    if (webView == nullptr)
        return;
    webView->callPage(fn, args);
}

float VexiloAudioProcessorEditor::plainValue(juce::RangedAudioParameter& parameter)
{
    const auto& range = parameter.getNormalisableRange();
    // The normalised value is clamped to 0..1 before conversion and snapping, so the page sees the
    // same plain value that onUiParamChange stores.
    return range.snapToLegalValue(range.convertFrom0to1(juce::jlimit(0.0f, 1.0f, parameter.getValue())));
}

void VexiloAudioProcessorEditor::sendParam(const juce::String& id, float value)
{
    callPanel("setParam", vx27::jsonString(id) + ", " + vx27::sixDecimals(value));
    lastSentValues[id] = value;
}

void VexiloAudioProcessorEditor::sendPtSafe()
{
    std::string report;
    {
        const juce::ScopedLock lock(processor.documentLock);
        report = processor.document.song.ptSafeReport(processor.isPaula14Bit());
    }
    callPanel("setPtSafe", utf8(report));
}

void VexiloAudioProcessorEditor::sendSongDelta(const std::string& delta, bool forceReport)
{
    if (delta.empty())
        return;
    callPanel("applySongDelta", utf8(delta));
    // The PT-SAFE report is resent only when forced or the delta text contains a "samples" or
    // "orders" key; this is a plain substring search.
    if (forceReport || delta.find("\"samples\"") != std::string::npos || delta.find("\"orders\"") != std::string::npos)
        sendPtSafe();
}

void VexiloAudioProcessorEditor::sendFullSong()
{
    std::string song, report;
    {
        const juce::ScopedLock lock(processor.documentLock);
        song = processor.document.songStateJson();
        report = processor.document.song.ptSafeReport(processor.isPaula14Bit());
    }
    callPanel("setSong", utf8(song));
    callPanel("setPtSafe", utf8(report));
    // Records the generation sent, so the timer sends a whole song only after another replacement.
    lastSongGeneration = processor.songGeneration.load();
}

void VexiloAudioProcessorEditor::sendSongError(const juce::String& text)
{
    callPanel("songError", vx27::jsonString(text));
    trace("[SONG ERROR] " + text);
}

void VexiloAudioProcessorEditor::timerCallback()
{
    // These two run on every tick, before the readiness check, so browsers are reaped and a
    // stopped panel can restart while no page is ready.
    vx27::reapLaunchedBrowsers();
    retryWhenShown();
    if (!panelReady || webView == nullptr)
        return;
    // While the page cannot be seen, its lines are moved aside and nothing below runs.
    if (!pageCanBeSeenThisTick())
        return;

    // Also taken after a long hidden stretch, when pageCanBeSeenThisTick has set
    // lastSongGeneration to a value the counter does not hold.
    if (processor.songGeneration.load() != lastSongGeneration)
    {
        processor.panelLines.clear();
        sendFullSong();
    }

    // Moved out, then cleared, because a moved-from vector's contents are unspecified.
    auto lines = std::move(processor.panelLines);
    processor.panelLines.clear();
    for (const auto& line : lines)
        sendSongDelta(line, false);

    auto& exchange = processor.audioEngine().snapshots;
    // take is true only when a new snapshot is waiting; playhead, scopes and host position go
    // together.
    if (exchange.take())
    {
        const vx27::PlaySnapshot snapshot = exchange.readSlot();
        callPanel("setPlayhead", utf8(vx27::playheadJson(snapshot)));
        callPanel("setScopes", utf8(vx27::scopesJson(snapshot)));
        callPanel("setHostPpq", vx27::sixDecimals(processor.hostPpq.load()));
    }

    for (auto& [id, parameter] : paramsById)
    {
        const float value = plainValue(*parameter);
        const auto it = lastSentValues.find(id);
        // A value is sent when it was never sent or moved by more than 1e-6.
        if (it == lastSentValues.end() || std::abs(it->second - value) > 1e-6f)
            sendParam(id, value);
    }
    // Shown again: the page got the current state above and draws it now.
    webView->setPageShown(true);
}

bool VexiloAudioProcessorEditor::pageCanBeSeenThisTick()
{
    if (webView->pageCanBeSeen())
    {
        // Lines held while hidden are older than any queued since and go first.
        if (!linesWhileHidden.empty())
        {
            // Older than anything queued since: they go first.
            processor.panelLines.insert(processor.panelLines.begin(), std::make_move_iterator(linesWhileHidden.begin()),
                                        std::make_move_iterator(linesWhileHidden.end()));
            linesWhileHidden.clear();
            bytesWhileHidden = 0;
        }
        return true;
    }
    // Marked hidden here; timerCallback marks the page shown only after it has sent the current
    // state.
    webView->setPageShown(false);
    for (auto& line : processor.panelLines)
    {
        bytesWhileHidden += line.size();
        linesWhileHidden.push_back(std::move(line));
    }
    processor.panelLines.clear();
    // A long hidden stretch of recording or automation: the whole song replaces the queue.
    if (linesWhileHidden.size() > 512 || bytesWhileHidden > (8u << 20))
    {
        linesWhileHidden.clear();
        bytesWhileHidden = 0;
        lastSongGeneration = std::numeric_limits<int>::min();
    }
    return false;
}
