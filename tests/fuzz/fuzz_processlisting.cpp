// A ps listing as it comes through the pipe, in two pieces, searched for korva
// the way bex searches it: the header's columns, the reader's own line, zombies
// and other bexes.

#include "fuzzinput.h"
#include "processlisting.h"

#include <cstdlib>

namespace {

QStringList linesOf(const QByteArray &bytes, qsizetype cut)
{
    QStringList lines;
    QByteArray unread = bytes.left(cut);
    takeListingLines(unread, false, lines);
    unread += bytes.mid(cut);
    takeListingLines(unread, true, lines);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const WildcardPattern korva(QStringLiteral("korva*"), Qt::CaseSensitive);
    // No executable to compare with: a listed PID is looked up by its command line only.
    static const ListingReader reader{QStringLiteral("4242"), {QStringLiteral("bex")}, QByteArray(),
                                      QByteArrayLiteral("-QLXUPD")};
    const QByteArray bytes = fuzzBytes(data, size);
    const QStringList lines = linesOf(bytes, bytes.isEmpty() ? 0 : quint8(bytes.at(0)) % bytes.size());
    // However the output is cut into reads, bex sees the same lines.
    if (lines != linesOf(bytes, bytes.size()))
        std::abort();

    const ListingSearch search = searchListing(lines, korva, reader);
    if (search.line.isNull())
        return 0;
    if (!search.readable || !lines.contains(search.line) || search.pid == reader.pid
        || !korva.matches(search.name) || !search.line.contains(search.pid))
        std::abort();
    return 0;
}
