#pragma once
// The song-edit dispatcher: every change the panel asks of the song arrives as one op, a JSON
// object whose "type" names it. The entry is Document::applySongEdit (declared with the
// document, defined in edit/Dispatcher.cpp): it parses the op, looks its name up in the table
// below and runs the op's handler, which checks and clamps the keys and either commits one
// transaction, posts non-undoable messages to the engine, or answers with its message.
// Message thread only, under the document lock held by the caller; nothing here locks.

#include <string>
#include <string_view>

namespace vx27 {

struct Document;
struct JsonValue;

// One op's handler: the parsed op object in, "" or the op's message out; `delta` (optional)
// receives the change delta when the op produced one.
using SongEditHandler = std::string (*)(Document& document, const JsonValue& op,
                                        std::string* delta);

// The handler of an op name (exact bytes, case counts), or nullptr for an unknown name.
SongEditHandler findSongEditOp(std::string_view name) noexcept;

// Number of ops in the table, and the name of op i (0 .. count - 1), for tests and tools.
int songEditOpCount() noexcept;
std::string_view songEditOpName(int index) noexcept;

} // namespace vx27
