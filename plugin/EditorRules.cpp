#include "plugin/EditorRules.h"

#include "song/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace vx27 {

namespace {

juce::String fixed(double value, int decimals)
{
    if (!std::isfinite(value))
        value = 0.0;
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return juce::String(buffer, static_cast<size_t>(r.ptr - buffer));
}

bool startsWithIgnoringCase(const juce::String& text, const char* prefix)
{
    return text.startsWithIgnoreCase(prefix);
}

} // namespace

juce::String tracePrefixFor(uint64_t address)
{
    const auto hex = juce::String::toHexString(static_cast<juce::int64>(address)).toLowerCase();
    return "[ed " + hex.getLastCharacters(6) + "] ";
}

juce::String traceLineText(const juce::String& text)
{
    // Byte by byte on the UTF-8 form: page texts may run to megabytes.
    const std::string in = text.toStdString();
    std::string out;
    out.reserve(in.size());
    const auto at = [&](std::size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0; };
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const unsigned char b = at(i);
        if (b < 32 || b == 127)
            out += ' ';
        else if (b == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F)
        {
            out += ' '; // C1 controls
            i += 1;
        }
        else if (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9))
        {
            out += ' '; // line and paragraph separators
            i += 2;
        }
        else
            out += static_cast<char>(b);
    }
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

juce::Point<int> initialEditorSize(bool hasPrimaryDisplay, int userAreaHeight)
{
    if (hasPrimaryDisplay && userAreaHeight < 1100)
        return {640, 512};
    return {1280, 1024};
}

juce::String twoDecimals(double value)
{
    return fixed(value, 2);
}

juce::String sixDecimals(double value)
{
    return fixed(value, 6);
}

juce::String utf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

juce::String jsonString(const juce::String& text)
{
    return utf8(jsonQuote(text.toStdString()));
}

namespace {

void appendJson(std::string& out, const juce::var& v)
{
    if (v.isString())
        out += jsonQuote(v.toString().toStdString());
    else if (v.isBool())
        out += static_cast<bool>(v) ? "true" : "false";
    else if (v.isInt() || v.isInt64())
        out += std::to_string(static_cast<juce::int64>(v));
    else if (v.isDouble())
    {
        const double d = static_cast<double>(v);
        if (!std::isfinite(d))
        {
            out += "null";
            return;
        }
        char buffer[64];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
        out.append(buffer, r.ptr);
    }
    else if (const auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i != 0)
                out += ',';
            appendJson(out, array->getReference(i));
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (!first)
                out += ',';
            first = false;
            out += jsonQuote(property.name.toString().toStdString());
            out += ':';
            appendJson(out, property.value);
        }
        out += '}';
    }
    else
        out += "null";
}

} // namespace

juce::String jsonValue(const juce::var& value)
{
    std::string out;
    appendJson(out, value);
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

std::optional<double> paramChangeValue(const juce::var& payload)
{
    const auto* object = payload.getDynamicObject();
    if (object == nullptr || !object->hasProperty("value"))
        return 0.0;
    const auto& value = object->getProperty("value");
    if (value.isVoid() || value.isUndefined())
        return std::nullopt;
    const double v = static_cast<double>(value);
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

bool countResize(uint32_t now, bool userDragging, int& resizesInWindow, uint32_t& resizeWindowStart,
                 bool& resizeStormLogged)
{
    if (static_cast<uint32_t>(now - resizeWindowStart) > kResizeWindowMs)
    {
        resizeWindowStart = now;
        resizesInWindow = 0;
    }
    if (userDragging)
        return false;
    ++resizesInWindow;
    if (resizesInWindow == kResizeStormCount && !resizeStormLogged)
    {
        resizeStormLogged = true;
        return true;
    }
    return false;
}

bool webViewNeedsBounds(const juce::Rectangle<int>& last, int w, int h)
{
    if (last.getWidth() > 0 && last.getHeight() > 0 && std::abs(w - last.getWidth()) <= 1
        && std::abs(h - last.getHeight()) <= 1)
        return false;
    return true;
}

bool isExternalUrl(const juce::String& url, const juce::String& resourceRoot)
{
    return (startsWithIgnoringCase(url, "https://") || startsWithIgnoringCase(url, "http://"))
        && !url.startsWith(resourceRoot);
}

bool allowPageLoadDecision(int& pageLoadCount, bool& pageGuardLogged, const juce::String& url, juce::String& line)
{
    line = {};
    ++pageLoadCount;
    if (pageLoadCount <= kPageLoadCap)
    {
        line = "[PAGE] load #" + juce::String(pageLoadCount) + " " + url;
        return true;
    }
    if (!pageGuardLogged)
    {
        pageGuardLogged = true;
        line = "[LOOP GUARD] page load #" + juce::String(pageLoadCount) + " refused (cap " + juce::String(kPageLoadCap) + ")";
    }
    return false;
}

bool RecoveryBudget::take(uint32_t now)
{
    if (count == kRecoveryLimit && now - times[static_cast<std::size_t>(next)] < kRecoveryWindowMs)
        return false;
    times[static_cast<std::size_t>(next)] = now;
    next = (next + 1) % kRecoveryLimit;
    count = std::min(count + 1, kRecoveryLimit);
    return true;
}

void RecoveryBudget::reset()
{
    count = 0;
    next = 0;
}

QRVSizeConstrainer::~QRVSizeConstrainer() = default;

void QRVSizeConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                                     bool isStretchingBottom, bool isStretchingRight)
{
    if (userDragging)
        setFixedAspectRatio(dragAspectRatio > 0.0 ? dragAspectRatio : 0.0);
    juce::ComponentBoundsConstrainer::checkBounds(bounds, previousBounds, limits, isStretchingTop, isStretchingLeft,
                                                  isStretchingBottom, isStretchingRight);
    setFixedAspectRatio(0.0);
}

void QRVSizeConstrainer::resizeStart()
{
    userDragging = true;
}

void QRVSizeConstrainer::resizeEnd()
{
    userDragging = false;
    if (onResizeEnd)
        onResizeEnd();
}

} // namespace vx27
