#pragma once

// State shared by the trace writers and the session operations; not for other units.

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

struct TraceState {
    QByteArray fileName = QByteArrayLiteral("/tmp/qlxsprt.trace");
    QMutex mutex;
    bool sessionActive = false;
    QFile *file = nullptr;
    QString openError; // why the session's file could not be opened; empty when open
};

TraceState &traceState();
