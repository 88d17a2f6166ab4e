#include "fakeengine.h"
#include "testpaths.h"

#include <QFile>

namespace TestSupport {

QString writeScript(const QString &dir, const QString &name, const QString &body)
{
    const QString path = dir + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write("#!/bin/sh\n");
    file.write(body.toUtf8());
    file.write("\n");
    file.close();
    // Without the owner's execute bit the script couldn't be started as an interpreter.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

FakeHelper::FakeHelper(const QString &dir)
    : dir(dir)
{
}

QString FakeHelper::write(const QByteArray &body) const
{
    const QString path = dir + QStringLiteral("/helper.py");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // Cutting the 9 characters of "helper.py" off the script's own path leaves the folder, where
    // the request is saved before the body runs.
    file.write("import sys, time\n"
               "data = sys.stdin.buffer.read()\n"
               "open(sys.argv[0][:-9] + 'request', 'wb').write(data)\n"
               + body + "\n");
    return path;
}

QByteArray FakeHelper::sentRequest() const
{
    QFile file(dir + QStringLiteral("/request"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString realPython()
{
    return buildDir() + QStringLiteral("/python/bin/python3");
}

QString gatedEngine(const QString &dir, const QString &gate)
{
    // Polls every 10 ms; exec then replaces the shell, so the engine keeps its process id,
    // arguments and standard streams.
    return writeScript(
        dir, QStringLiteral("gated-python"),
        QStringLiteral("while [ ! -e \"%1\" ]; do sleep 0.01; done\nexec \"%2\" \"$@\"").arg(gate, realPython()));
}

bool openGate(const QString &gate)
{
    QFile file(gate);
    return file.open(QIODevice::WriteOnly);
}

EngineOverride::EngineOverride(const QString &interpreter)
    : hadValue(qEnvironmentVariableIsSet("ZAFRELA_TEST_PYTHON"))
    , previous(qgetenv("ZAFRELA_TEST_PYTHON"))
{
    qputenv("ZAFRELA_TEST_PYTHON", interpreter.toUtf8());
}

EngineOverride::~EngineOverride()
{
    // An unset variable and an empty one both read as empty, hence the separate flag.
    if (hadValue)
        qputenv("ZAFRELA_TEST_PYTHON", previous);
    else
        qunsetenv("ZAFRELA_TEST_PYTHON");
}

} // namespace TestSupport
