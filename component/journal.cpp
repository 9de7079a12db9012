/*
 * Turns journal steps into lines and back. Both directions follow one table, shapes, which gives
 * for each op its count of numbers, the base of the first and whether a path ends the line, so a
 * change there alters writing and reading together. parseJournal checks the header, then passes
 * each finished line to parseStep and gives up at the first that does not fit.
 */
#include "journal.h"

#include "beneath.h"
#include "words.h"

#include <cstdlib>

namespace engine {

namespace {

const char header[] = "bex-journal 1";

struct Shape {
    const char *op;
    int numbers; // 0, 1 or 2
    bool octal;  // the first number is a mode
    bool path;
};
const Shape shapes[] = {
    {"mkdir", 0, false, true},           {"mode", 1, true, true},
    {"place", 2, false, true},           {"remove", 1, false, true},
    {"rmdir", 1, true, true},            {"kept-to-previous", 0, false, false},
    {"previous-aside", 0, false, false}, {"previous-in", 1, false, false},
    {"version-record", 1, false, false}, {"done", 0, false, false},
};

const Shape *shapeOf(const std::string &op)
{
    for (const Shape &shape : shapes)
        if (op == shape.op)
            return &shape;
    return nullptr;
}

bool parseStep(const std::string &line, JournalStep *step)
{
    const std::vector<std::string> words = wordsOf(line);
    const Shape *shape = shapeOf(words.front());
    // The count must match exactly: "place" needs 4 words (op, two numbers, path), "done" just 1.
    if (!shape || words.size() != std::size_t(1 + shape->numbers + (shape->path ? 1 : 0)))
        return false;
    // Taken from the table, not from `words`: JournalOp keeps only the pointer, and `words` is
    // gone on return.
    step->op = shape->op;
    if (shape->numbers >= 1 && !readNumber(words[1], shape->octal ? 8 : 10, &step->number))
        return false;
    // Twelve bits are the whole of a mode here: 7777 passes, 10000 is refused.
    if (shape->octal && step->number > 07777)
        return false;
    if (shape->numbers == 2 && !readNumber(words[2], 10, &step->other))
        return false;
    if (!shape->path)
        return true;
    // The path is checked after unescaping, as that is the form the step carries.
    return unescapeName(words.back(), &step->path) && isRelativePathBeneath(step->path);
}

} // namespace

std::string journalLine(const JournalStep &step)
{
    const Shape *shape = shapeOf(step.op.name());
    std::string line = step.op.name();
    if (shape && shape->numbers >= 1)
        line += ' ' + (shape->octal ? octalOf(step.number) : std::to_string(step.number));
    if (shape && shape->numbers == 2)
        line += ' ' + std::to_string(step.other);
    if (shape && shape->path)
        line += ' ' + escapeName(step.path);
    return line + '\n';
}

bool parseJournal(const std::string &text, std::vector<JournalStep> *steps, std::string *why)
{
    // After a failure the list still holds the steps read before the bad line, so the result must
    // be looked at first.
    steps->clear();
    std::size_t start = 0;
    std::size_t number = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // an unfinished last line: its step was never made
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (number == 1) {
            if (line != header) {
                *why = "its first line is not \"bex-journal 1\"";
                return false;
            }
            continue;
        }
        JournalStep step;
        if (!parseStep(line, &step)) {
            *why = "line " + std::to_string(number) + " is not a journal step";
            return false;
        }
        steps->push_back(step);
    }
    // A first line cut short by a kill is the start of the header, or nothing
    // that the engine wrote.
    const std::string firstLine = std::string(header) + '\n';
    // Number 0 means that no line feed was found at all. Empty text or "bex-jour" passes with no
    // steps, being a prefix of the header line; "bex-x" does not.
    if (number == 0 && (text.size() > firstLine.size() || firstLine.compare(0, text.size(), text) != 0)) {
        *why = "it does not start with \"bex-journal 1\"";
        return false;
    }
    return true;
}

} // namespace engine
