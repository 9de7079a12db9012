#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// One question to polkit: may the caller behind a unique bus name do the
// installer's action, for a given version? The subject is the bus name itself
// (polkit looks up who is behind it, and pins that process): never a PID,
// never anything the caller said. Any error, a missing polkitd, a timeout or a
// caller that left is a no. The answer comes once, through answered().
class Authorization : public QObject
{
    Q_OBJECT

public:
    // How the question ended. polkit tells a prompt that the person dismissed
    // (its detail "polkit.dismissed") and a prompt that no agent could show (a
    // challenge nobody was asked) from a plain no (a wrong password, a rule).
    enum class Answer { Yes, No, Dismissed, NoAgent };

    Authorization(const QDBusConnection &bus, const QString &callerBusName, QObject *parent = nullptr);

    // Asks, allowing an authentication agent to prompt; the prompt's details
    // name `version`, the version that will be installed.
    void ask(const QString &actionId, const QString &version);
    // Ends an open question with a no (the caller left).
    void cancel();

Q_SIGNALS:
    void answered(Authorization::Answer answer, const QString &why);

private:
    void answer(Answer outcome, const QString &why);

    QDBusConnection bus;
    QString caller;
    QString cancellationId;
    bool open = false;
};

// How long a prompt may stay open before the question counts as a no.
inline constexpr int authorizationTimeLimitMs = 15 * 60 * 1000;
