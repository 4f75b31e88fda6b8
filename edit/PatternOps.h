#pragma once
// The song-edit ops that change pattern cells: one cell, a block of cells given as JSON, clearing
// and transposing a rectangle, inserting and deleting a row, and the clearing half of a cut.
// Also the reading of note names, which the jam op and the slicer share.
//
// Every op reads the panel's untrusted op object, checks or clamps each address before use,
// records its changes through Document::setCell into one transaction and commits it with an
// empty reply: one op is one undo step, an op that changes nothing leaves none, and an op that
// fails returns its message before anything is committed.
// Message thread only, under the document lock held by the dispatcher's caller.

#include <string>
#include <string_view>

namespace vx27 {

struct Cell;
struct Document;
struct JsonValue;
struct Transaction;

// Period of a note name "C-1" .. "B-3" (exact upper-case bytes) at finetune 0: 856 down to 113.
// 0 for "" and "---" (no note); -1 for any other text.
int noteNameToPeriod(std::string_view name) noexcept;

// Reads int "pattern", "row" and "track" (each -1 by default). True when they address a cell
// (0..99, 0..63, 0..3); otherwise false with `error` = "bad cell address".
bool readCellAddress(const JsonValue& op, int& pattern, int& row, int& track, std::string& error);

// Applies the cell keys "note", "period", "sample", "cmd" and "param" of an object onto `cell`,
// clamping each; an absent key leaves its field, a present one of the wrong kind counts as "" or
// 0. False with `error` = "bad note" when "note" is not a note name (`cell` is then partly
// written and must be discarded).
bool readCellFields(const JsonValue& fields, Cell& cell, std::string& error);

// One element of a "block" row, starting from an empty cell: an object of cell keys, or
// [note, sample, cmd, param] with an optional fifth item, a period that replaces the note's.
// False with the op's message otherwise.
bool parseCellArray(const JsonValue& element, Cell& cell, std::string& error);

// The ops, each given the parsed op object. Each returns "" on success or its message; `delta`
// (optional) receives the change delta when the op committed a change.
std::string applyCellOp(Document& document, const JsonValue& op, std::string* delta);
std::string applyBlockOp(Document& document, const JsonValue& op, std::string* delta);
std::string applyClearOp(Document& document, const JsonValue& op, std::string* delta);
std::string applyTransposeOp(Document& document, const JsonValue& op, std::string* delta);
std::string applyInsertRowOp(Document& document, const JsonValue& op, std::string* delta);
std::string applyDeleteRowOp(Document& document, const JsonValue& op, std::string* delta);

// The clearing half of "cut": records every cell of the rectangle empty. Rows and tracks are
// clamped to the pattern (0..63, 0..3) and each pair is taken smaller first; a pattern outside
// 0..99 records nothing. The caller commits.
void recordBlockClear(Document& document, Transaction& tx, int pattern, int row0, int row1,
                      int track0, int track1);

} // namespace vx27
