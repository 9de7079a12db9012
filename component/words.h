// The words of the engine's line-based records (the journal, the previous
// version's record): split at single blanks, numbers in a fixed base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// "a b" → {"a", "b"}; empty words stay, so that two blanks are no blank.
std::vector<std::string> wordsOf(const std::string &line);

// Digits of `base` (8 or 10) only, at most 20, no overflow.
bool readNumber(const std::string &word, unsigned base, std::uint64_t *value);

std::string octalOf(std::uint64_t value);

} // namespace engine
