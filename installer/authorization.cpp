#include "authorization.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QVariantMap>

namespace {

const QString polkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString polkitPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString polkitInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
constexpr uint allowUserInteraction = 0x1;

// polkit's subject: (sa{sv}), here ("system-bus-name", {"name": <s>}).
struct Subject {
    QString kind;
    QVariantMap details;
};

} // namespace

Q_DECLARE_METATYPE(Subject)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const Subject &subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Subject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

using Details = QMap<QString, QString>;

// polkit's result: (bba{ss}); only its first member, is_authorized, says yes.
bool isAuthorized(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return false;
    const QDBusArgument result = reply.arguments().constFirst().value<QDBusArgument>();
    if (result.currentSignature() != QLatin1String("(bba{ss})"))
        return false;
    bool authorized = false;
    bool challenge = false;
    Details details;
    result.beginStructure();
    result >> authorized >> challenge >> details;
    result.endStructure();
    return authorized;
}

int nextQuestion = 0;

} // namespace

Authorization::Authorization(const QDBusConnection &bus, const QString &callerBusName, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , caller(callerBusName)
{
    qDBusRegisterMetaType<Subject>();
    qDBusRegisterMetaType<Details>();
}

void Authorization::ask(const QString &actionId, const QString &version)
{
    open = true;
    cancellationId = QStringLiteral("bex-installer-%1").arg(++nextQuestion);
    QDBusMessage question =
        QDBusMessage::createMethodCall(polkitService, polkitPath, polkitInterface, QStringLiteral("CheckAuthorization"));
    const Subject subject{QStringLiteral("system-bus-name"), {{QStringLiteral("name"), caller}}};
    const Details details{{QStringLiteral("version"), version}};
    question << QVariant::fromValue(subject) << actionId << QVariant::fromValue(details) << allowUserInteraction
             << cancellationId;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(question, authorizationTimeLimitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage)
            answer(false, QStringLiteral("polkit did not answer: %1").arg(reply.errorMessage()));
        else if (!isAuthorized(reply))
            answer(false, QStringLiteral("not authorized"));
        else
            answer(true, QString());
    });
}

void Authorization::cancel()
{
    if (!open)
        return;
    QDBusMessage cancellation = QDBusMessage::createMethodCall(polkitService, polkitPath, polkitInterface,
                                                               QStringLiteral("CancelCheckAuthorization"));
    cancellation << cancellationId;
    bus.asyncCall(cancellation);
    answer(false, QStringLiteral("the caller left"));
}

void Authorization::answer(bool authorized, const QString &why)
{
    if (!open)
        return;
    open = false;
    Q_EMIT answered(authorized, why);
}
