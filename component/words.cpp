/*
 * Splits record lines into words and converts numbers between text and 64-bit values, in strict
 * forms.
 */
#include "words.h"

namespace engine {

std::vector<std::string> wordsOf(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return words;
        start = end + 1;
    }
}

bool readNumber(const std::string &word, unsigned base, std::uint64_t *value)
{
    if (word.empty() || word.size() > 20)
        return false;
    std::uint64_t number = 0;
    for (const char digit : word) {
        if (digit < '0' || digit >= char('0' + base))
            return false;
        // Checked before multiplying: the 9 leaves room for the largest digit in base 10, so the
        // next step cannot wrap.
        if (number > (UINT64_MAX - 9) / base)
            return false;
        number = number * base + std::uint64_t(digit - '0');
    }
    *value = number;
    return true;
}

std::string octalOf(std::uint64_t value)
{
    std::string text;
    // The body runs before the test so that 0 gives "0"; 8 puts "0" down first, then "1" before
    // it: "10".
    do {
        text.insert(text.begin(), char('0' + (value & 7)));
        value >>= 3;
    } while (value != 0);
    return text;
}

} // namespace engine
