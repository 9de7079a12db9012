#pragma once

#include <QDBusArgument>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// polkit's subject on the bus, (sa{sv}): its kind ("system-bus-name",
// "unix-process") and its details ({"name": <s>}, {"pid": <u>, ...}).
// Register it with qDBusRegisterMetaType<PolkitSubject>() before use.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

Q_DECLARE_METATYPE(PolkitSubject)

inline QDBusArgument &operator<<(QDBusArgument &argument, const PolkitSubject &subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument &operator>>(const QDBusArgument &argument, PolkitSubject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}
