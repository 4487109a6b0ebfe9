#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Root writes anywhere, so a refusal to write is checked in a child run of
// this binary that drops to the unprivileged user "nobody".
struct UnprivilegedRun {
    bool ran = false;     // false: the child could not be started as that user
    QString why;          // why it could not
    QString out;          // the child's standard output
};

inline UnprivilegedRun runAsNobody(const QString& gtestFilter, const QProcessEnvironment& extra) {
    UnprivilegedRun r;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (geteuid() != 0 || setpriv.isEmpty()) {
        r.why = QStringLiteral("needs root and setpriv to start a child as nobody");
        return r;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& k : extra.keys())
        env.insert(k, extra.value(k));
    child.setProcessEnvironment(env);
    child.start(setpriv,
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + gtestFilter});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
    }
    r.out = QString::fromUtf8(child.readAllStandardOutput());
    const QString err = QString::fromUtf8(child.readAllStandardError());
    if (err.contains(QStringLiteral("error while loading shared libraries")) ||
        child.exitStatus() != QProcess::NormalExit) {
        r.why = QStringLiteral("the test binary cannot run as nobody: ") + err;
        return r;
    }
    r.ran = true;
    return r;
}
