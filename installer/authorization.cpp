/*
 * Puts one authorization question to polkit over D-Bus and turns whatever comes back into a single
 * answered() signal. ask() sends the call without blocking and marks the question open; the reply,
 * an error or cancel() then ends it through answer(), which lets only the first of them out. The
 * open flag and the cancellation id describe the latest question only, so an object handles one
 * question at a time.
 */
#include "authorization.h"

#include "polkitsubject.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>

namespace {

const QString polkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString polkitPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString polkitInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
constexpr uint allowUserInteraction = 0x1;

using Details = QMap<QString, QString>;

// polkit's result: (bba{ss}): is_authorized, is_challenge, details.
Authorization::Answer answerOf(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return Authorization::Answer::No;
    const QDBusArgument result = reply.arguments().constFirst().value<QDBusArgument>();
    // The signature is compared before anything is extracted, so a reply of another shape counts
    // as a no instead of being read into the wrong types.
    if (result.currentSignature() != QLatin1String("(bba{ss})"))
        return Authorization::Answer::No;
    bool authorized = false;
    bool challenge = false;
    Details details;
    result.beginStructure();
    result >> authorized >> challenge >> details;
    result.endStructure();
    // Tested first: the dismissal detail and the challenge flag only serve to explain a refusal.
    if (authorized)
        return Authorization::Answer::Yes;
    if (!details.value(QStringLiteral("polkit.dismissed")).isEmpty())
        return Authorization::Answer::Dismissed;
    // Interaction was allowed: a challenge left open means nobody could be asked.
    return challenge ? Authorization::Answer::NoAgent : Authorization::Answer::No;
}

// Shared by all instances in the process, so that two questions on the same connection never carry
// the same cancellation id.
int nextQuestion = 0;

} // namespace

Authorization::Authorization(const QDBusConnection &bus, const QString &callerBusName, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , caller(callerBusName)
{
    // QtDBus can marshal a custom type inside a QVariant only once it is registered, so this has
    // to precede the first ask().
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<Details>();
}

void Authorization::ask(const QString &actionId, const QString &version)
{
    open = true;
    cancellationId = QStringLiteral("bex-installer-%1").arg(++nextQuestion);
    QDBusMessage question =
        QDBusMessage::createMethodCall(polkitService, polkitPath, polkitInterface, QStringLiteral("CheckAuthorization"));
    const PolkitSubject subject{QStringLiteral("system-bus-name"), {{QStringLiteral("name"), caller}}};
    const Details details{{QStringLiteral("version"), version}};
    question << QVariant::fromValue(subject) << actionId << QVariant::fromValue(details) << allowUserInteraction
             << cancellationId;
    // When the time limit passes, QtDBus finishes the call with an error reply, which the error
    // branch below turns into a no.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(question, authorizationTimeLimitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        // Deferred because the watcher is still emitting the signal that runs this lambda.
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            answer(Answer::No, QStringLiteral("polkit did not answer: %1").arg(reply.errorMessage()));
            return;
        }
        switch (const Answer outcome = answerOf(reply)) {
        case Answer::Yes:
            return answer(outcome, QString());
        case Answer::Dismissed:
            return answer(outcome, QStringLiteral("the password prompt was dismissed"));
        case Answer::NoAgent:
            return answer(outcome, QStringLiteral("no password prompt could be shown: no authentication agent "
                                                  "runs for this user's session"));
        case Answer::No:
            break;
        }
        answer(Answer::No, QStringLiteral("not authorized: the password was not accepted, or polkit's rules refuse "
                                          "this user"));
    });
}

void Authorization::cancel()
{
    if (!open)
        return;
    QDBusMessage cancellation = QDBusMessage::createMethodCall(polkitService, polkitPath, polkitInterface,
                                                               QStringLiteral("CancelCheckAuthorization"));
    cancellation << cancellationId;
    // Nothing waits for this call's result; the no below is given at once, whatever polkit
    // replies.
    bus.asyncCall(cancellation);
    answer(Answer::No, QStringLiteral("the caller left"));
}

void Authorization::answer(Answer outcome, const QString &why)
{
    if (!open)
        return;
    // Cleared before the signal, so a directly connected slot that calls cancel() does nothing,
    // and one that calls ask() keeps its new question open.
    open = false;
    Q_EMIT answered(outcome, why);
}
