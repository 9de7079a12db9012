// Calls bex-installer on the system bus as the user it runs as, the way a
// caller, honest or not, could: prints "reply <exit status> <last line>" or
// "error <D-Bus error name> <message>" for each call it makes.
//
//   installercall update <component> <signature> [<how>...]
//   installercall rollback
//   installercall update-then-rollback <component> <signature> [<seconds before the rollback>]
//   installercall updates <component> <signature> <component> <signature> [<file>]
//       one after the other; with <file>, the second once that file exists
//   installercall own-name | activation-environment
//
// <how> changes the call: "extra-argument" adds a string; "exit-after-send"
// leaves without waiting; "rewrite-during-check" and "truncate-during-check"
// change the component through the descriptor handed over while the installer
// is at work, from the start, once polkit decides ("rewrite-while-polkit-decides",
// "truncate-while-polkit-decides"), or once the installer has copied and
// checked it and records the version as pending ("rewrite-after-copy",
// "truncate-after-copy"); "signed-after-first-read" hands over the component
// with one byte changed and writes the signed byte back as soon as the
// installer has read the file once (inotify tells); "exit-on-first-read"
// leaves, without a goodbye, as soon as the installer begins to read (copy)
// the component; "twice" sends a second update before the first is answered.
// A <component> of "pipe", "socket" or "dev-zero" hands over such a descriptor;
// any other path is opened as it is (a FIFO without waiting).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <memory>

#include "buildsettings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString name = QStringLiteral("org.bex.korva.Installer");
const QString path = QStringLiteral("/org/bex/korva/Installer");

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(name, path, name, method);
}

void print(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        std::printf("error %s %s\n", qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
    else if (reply.arguments().size() == 2)
        std::printf("reply %d %s\n", reply.arguments().at(0).toInt(), qPrintable(reply.arguments().at(1).toString()));
    else
        std::printf("odd reply %s\n", qPrintable(reply.signature()));
    std::fflush(stdout);
}

int openComponent(const QString &component, bool writable)
{
    if (component == QLatin1String("pipe")) {
        int ends[2];
        if (::pipe(ends) != 0)
            return -1;
        return ends[0]; // the write end stays open: a reader would wait for ever
    }
    if (component == QLatin1String("socket")) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            return -1;
        return ends[0];
    }
    if (component == QLatin1String("dev-zero"))
        return ::open("/dev/zero", O_RDONLY);
    return ::open(component.toLocal8Bit().constData(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK);
}

// Whether polkit runs the harness's "sleep 3" for bexslow: it does so only once
// the installer asks, after its copy and its check.
bool polkitIsDeciding()
{
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll() == QByteArray("/bin/sleep\0" "3\0", 13))
            return true;
    }
    return false;
}

// Whether the installer has copied and checked the component: it records the
// version as pending right before the copy runs.
bool versionIsPending()
{
    QFile record(QLatin1String(systemInstallDirectory) + QStringLiteral("/.bex-installed-version"));
    return record.open(QIODevice::ReadOnly) && record.readAll().contains("pending:");
}

enum class From { Start, PolkitDeciding, Pending };

// Changes the component through `file`, for as long as the call is open:
// from the start, from the moment polkit decides, or once the version is pending.
void changeWhileOpen(int file, const QDBusPendingCall &pending, bool truncate, From from)
{
    while (from != From::Start && !pending.isFinished()
           && !(from == From::PolkitDeciding ? polkitIsDeciding() : versionIsPending())) {
        QThread::msleep(from == From::Pending ? 1 : 5);
        QCoreApplication::processEvents();
    }
    while (!pending.isFinished()) {
        const bool changed = truncate ? ::ftruncate(file, 16) == 0 : ::pwrite(file, "changed", 7, 4096) == 7;
        if (!changed)
            std::fprintf(stderr, "installercall: the component could not be changed\n");
        QThread::msleep(5);
        QCoreApplication::processEvents();
    }
}

// Hands over `file` with one byte changed, and writes the signed byte back
// once the installer's first read of the file is seen: an installer that
// checked the caller's file after its copy, rather than the copy, would find it
// signed and run what it copied.
class SignAfterFirstRead
{
public:
    // Changes the byte and starts watching, before the file is handed over.
    SignAfterFirstRead(int file, const QString &path)
        : file(file)
    {
        watch = ::inotify_init1(IN_CLOEXEC);
        if (::pread(file, &signedByte, 1, offset) != 1 || watch < 0
            || ::inotify_add_watch(watch, path.toLocal8Bit().constData(), IN_ACCESS) < 0) {
            std::fprintf(stderr, "installercall: the component cannot be watched\n");
            return;
        }
        const char changed = char(signedByte ^ 0x55);
        if (::pwrite(file, &changed, 1, offset) != 1)
            std::fprintf(stderr, "installercall: the component cannot be changed\n");
    }
    ~SignAfterFirstRead() { ::close(watch); }

    // Our own write raised no access: the first read is the installer's.
    void signOnFirstRead(const QDBusPendingCall &pending)
    {
        char events[4096];
        while (!pending.isFinished()) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 5) > 0 && ::read(watch, events, sizeof events) > 0) {
                if (::pwrite(file, &signedByte, 1, offset) != 1)
                    std::fprintf(stderr, "installercall: the signed byte could not be written back\n");
                return;
            }
            QCoreApplication::processEvents();
        }
    }

private:
    static constexpr off_t offset = 100;
    int file;
    int watch = -1;
    char signedByte = 0;
};

QDBusMessage update(QDBusConnection &bus, const QStringList &arguments)
{
    const QStringList hows = arguments.mid(2);
    const auto asked = [&hows](const char *how) { return hows.contains(QLatin1String(how)); };
    const From from = asked("rewrite-after-copy") || asked("truncate-after-copy") ? From::Pending
        : asked("rewrite-while-polkit-decides") || asked("truncate-while-polkit-decides") ? From::PolkitDeciding
                                                                                            : From::Start;
    const bool truncate = asked("truncate-during-check") || asked("truncate-while-polkit-decides")
        || asked("truncate-after-copy");
    const bool rewrite = from != From::Start || truncate || asked("rewrite-during-check");
    const bool signAfterRead = asked("signed-after-first-read") || asked("exit-on-first-read");
    const int component = openComponent(arguments.at(0), rewrite || signAfterRead);
    const int signature = ::open(arguments.at(1).toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    QDBusMessage message = call(QStringLiteral("Update"));
    message << QVariant::fromValue(QDBusUnixFileDescriptor(component))
            << QVariant::fromValue(QDBusUnixFileDescriptor(signature));
    if (asked("extra-argument"))
        message << QStringLiteral("--unpack=/tmp/elsewhere");
    std::unique_ptr<SignAfterFirstRead> signer;
    if (signAfterRead)
        signer = std::make_unique<SignAfterFirstRead>(component, arguments.at(0));
    if (asked("exit-after-send")) {
        bus.send(message);
        ::_exit(0); // no goodbye to the bus: gone as it is
    }
    const QDBusPendingCall pending = bus.asyncCall(message, 20 * 60 * 1000);
    if (asked("twice"))
        print(bus.call(message, QDBus::Block, 60 * 1000));
    if (rewrite)
        changeWhileOpen(component, pending, truncate, from);
    if (signer)
        signer->signOnFirstRead(pending);
    if (asked("exit-on-first-read"))
        ::_exit(0); // the copy has begun
    QDBusPendingCall waiting = pending;
    waiting.waitForFinished();
    return waiting.reply();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || arguments.isEmpty()) {
        std::fprintf(stderr, "installercall: no system bus, or nothing to do\n");
        return 2;
    }
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QString what = arguments.takeFirst();
    if (what == QLatin1String("update") && arguments.size() >= 2) {
        print(update(bus, arguments));
    } else if (what == QLatin1String("update-then-rollback") && arguments.size() >= 2) {
        print(update(bus, arguments.mid(0, 2)));
        QThread::sleep(arguments.value(2, QStringLiteral("0")).toULong());
        print(bus.call(call(QStringLiteral("Rollback")), QDBus::Block, 20 * 60 * 1000));
    } else if (what == QLatin1String("updates") && arguments.size() >= 4) {
        print(update(bus, arguments.mid(0, 2)));
        for (int waited = 0; arguments.size() > 4 && !QFile::exists(arguments.at(4)) && waited < 2400; ++waited)
            QThread::msleep(50);
        print(update(bus, arguments.mid(2, 2)));
    } else if (what == QLatin1String("rollback")) {
        print(bus.call(call(QStringLiteral("Rollback")), QDBus::Block, 20 * 60 * 1000));
    } else if (what == QLatin1String("own-name")) {
        const bool owned = bus.registerService(name);
        std::printf(owned ? "owned\n" : "error %s\n", qPrintable(bus.lastError().name()));
    } else if (what == QLatin1String("activation-environment")) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
        message << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("LD_PRELOAD"), arguments.value(0)}});
        const QDBusMessage reply = bus.call(message);
        std::printf(reply.type() == QDBusMessage::ErrorMessage ? "error %s\n" : "accepted%s\n",
                    qPrintable(reply.errorName()));
    } else {
        std::fprintf(stderr, "installercall: unknown request\n");
        return 2;
    }
    return 0;
}
