// A polkit authentication agent that dismisses every prompt, as a person who
// closes the password dialog does: it registers for the process given, then
// answers each BeginAuthentication with polkit's Cancelled error, which
// polkitd reports to the asker as "polkit.dismissed".
//
//   dismissingagent <pid> <ready file>
//
// The ready file is made once the agent is registered. It runs until killed.
#include "polkitsubject.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>

#include <cstdio>

#include <unistd.h>

namespace {

// The process's start time in clock ticks since boot, as polkit pins it.
quint64 startTime(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0; // field 22 of the line
}

class DismissingAgent : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("BeginAuthentication"))
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                                     QStringLiteral("the prompt was dismissed")));
        else if (message.member() == QLatin1String("CancelAuthentication"))
            connection.send(message.createReply());
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: dismissingagent <pid> <ready file>\n");
        return 2;
    }
    qDBusRegisterMetaType<PolkitSubject>();
    QDBusConnection bus = QDBusConnection::systemBus();
    const QString path = QStringLiteral("/org/bex/test/DismissingAgent");
    DismissingAgent agent;
    if (!bus.isConnected() || !bus.registerVirtualObject(path, &agent))
        return 1;
    const PolkitSubject subject{QStringLiteral("unix-process"),
                          {{QStringLiteral("pid"), QVariant::fromValue(arguments.at(1).toUInt())},
                           {QStringLiteral("start-time"), QVariant::fromValue(startTime(arguments.at(1)))},
                           {QStringLiteral("uid"), QVariant::fromValue(uint(::getuid()))}}};
    QDBusMessage registration = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("RegisterAuthenticationAgent"));
    registration << QVariant::fromValue(subject) << QStringLiteral("C") << path;
    const QDBusMessage reply = bus.call(registration);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        std::fprintf(stderr, "dismissingagent: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    QFile ready(arguments.at(2));
    ready.open(QIODevice::WriteOnly);
    ready.close();
    return application.exec();
}
