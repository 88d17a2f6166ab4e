#pragma once

#include <QString>

// Fake engines for the tests: "ZAFRELA_TEST_PYTHON" names the interpreter,
// which still receives the real script path as its one argument.
namespace TestSupport {

// Writes an executable /bin/sh script at dir/name and returns its path.
QString writeScript(const QString &dir, const QString &name, const QString &body);

// The real engine interpreter of the build tree.
QString realPython();

// An interpreter that runs the real engine once the file `gate` exists:
// the test decides when the engine's wait ends.
QString gatedEngine(const QString &dir, const QString &gate);
// Creates the gate file, letting gated engines through.
bool openGate(const QString &gate);

// Python helper scripts in a folder: each keeps its standard input in the
// folder's "request" file, then runs its body.
class FakeHelper
{
public:
    explicit FakeHelper(const QString &dir);

    // Writes the helper "helper.py" and returns its path.
    QString write(const QByteArray &body) const;
    // What the last helper read.
    QByteArray sentRequest() const;

private:
    QString dir;
};

// Sets "ZAFRELA_TEST_PYTHON" for its lifetime and restores it afterwards.
class EngineOverride
{
public:
    explicit EngineOverride(const QString &interpreter);
    ~EngineOverride();
    EngineOverride(const EngineOverride &) = delete;
    EngineOverride &operator=(const EngineOverride &) = delete;

private:
    bool hadValue;
    QByteArray previous;
};

} // namespace TestSupport
