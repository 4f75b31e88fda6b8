#pragma once
// Access to the third-party files in the shared fixtures folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vx27test {

// The fixtures folder (shared/fixtures beside the project).
std::filesystem::path fixtureDir();

// Every file in fixtures/<sub> whose name ends (case-insensitively) in one of `extensions`,
// sorted by name.
std::vector<std::filesystem::path> fixtureFiles(const std::string& sub, std::initializer_list<const char*> extensions);

// Every file in fixtures/<sub>, sorted by name (for folders whose files are told apart by
// their contents, not their names).
std::vector<std::filesystem::path> fixtureFiles(const std::string& sub);

// Whole file as bytes; throws when it can't be read.
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);

// A fixture's bytes by its path inside the fixtures folder ("mod/CV_BOSS.MOD").
std::vector<uint8_t> fixtureBytes(const std::filesystem::path& relative);

} // namespace vx27test
