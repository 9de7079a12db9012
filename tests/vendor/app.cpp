// A vendor's application on the client library: checks that an update could be
// handed over to the bex built beside it (BEX_HELPER), and prints the outcome of
// the last update in the trace folder given as its argument.

#include <bex/client.h>

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    bex::HandOver update(QStringLiteral(BEX_HELPER)); // any executable file will do as a component
    update.setHelper(QStringLiteral(BEX_HELPER));
    update.setInstallDirectory(application.arguments().value(1));
    update.setArguments({QStringLiteral("--profile=work"), QStringLiteral("my notes.txt")});
    out << "helper: " << update.helper() << Qt::endl;
    const QString problem = update.check();
    out << "check: " << (problem.isEmpty() ? QStringLiteral("ok") : problem) << Qt::endl;
    const bex::LastUpdate last = bex::LastUpdate::read(update.traceFolder());
    out << "last update: " << (last.isValid() ? last.state() : last.errorString()) << Qt::endl;
    return problem.isEmpty() ? 0 : 1;
}
