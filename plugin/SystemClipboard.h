#pragma once
// The system clipboard for the pattern clipboard: the two functions the processor installs into
// the document. On Linux this is the X11 selection through juce::SystemClipboard: the text goes
// to the CLIPBOARD and PRIMARY selections and other programs get it from the plug-in's message
// thread while the process lives (later only through a clipboard manager). Without an X display
// nothing is copied and the text read is empty.
// Message thread only, inside a command and so under the document lock.

#include <string>

namespace vx27 {

// Puts UTF-8 text (up to its first zero byte) on the system clipboard and reads it back; retries
// up to ten times, 10 ms apart, until the read-back matches. Reports nothing.
void setSystemClipboardText(const std::string& text);

// The clipboard's text as UTF-8, or "". An empty answer is read again (at most five more times,
// 10 ms apart) until the reads have taken 250 ms in all: each read of another program's
// selection may wait for it.
std::string getSystemClipboardText();

} // namespace vx27
