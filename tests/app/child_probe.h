// Test helper: runs a test program again as a child, offscreen, with extra environment variables
// (the variable that makes it a probe, among them), and collects the key=value lines it prints.
#pragma once
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct ProbeResult {
    int exitCode = -1;  // -1: did not end within a minute (killed); -2: crashed
    QMap<QString, QString> values;
};

inline ProbeResult runProbeChild(const QString& program, const QStringList& arguments,
                                 const QProcessEnvironment& extra)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extra);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(program, arguments);
    ProbeResult result;
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return result;
    }
    result.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -2;
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
    for (const QString& line : lines) {
        const int eq = line.indexOf('=');
        if (eq > 0) result.values.insert(line.left(eq), line.mid(eq + 1));
    }
    return result;
}
