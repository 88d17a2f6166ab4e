#pragma once

#include "browser/vaultbrowserpeer_platform.h"

#include <QString>
#include <QStringList>

#include <functional>

// Who is at the other end of a browser-channel connection: the program's own
// interpreter, started by an installed browser (directly or through one
// command shell) or by Vexo after it began running as that browser.
// Everything else is refused.
namespace VaultBrowserPeer {

// One process as the process table reports it. A creation time of 0 stands
// for a process that could not be inspected; it fails every test.
struct PeerProcess
{
    quint32 processId = 0;
    quint32 parentProcessId = 0;
    QString imagePath;
    quint64 creationTime = 0;
    // When its earliest thread other than the main one started, on the
    // creation time's scale; 0 when it has none or it cannot be read. A
    // process keeps its creation time across an exec but not its threads, so
    // this follows the start of the image it runs now.
    quint64 threadTime = 0;
};

// The executables the checks accept, as the operating system reports their
// paths. Empty paths never match. Each is a file only root can change, save
// the interpreter of a program that others may replace as well.
struct Executables
{
    QString interpreter;
    QStringList shells;
    QStringList browsers;
    QString vexo;
};

// The checks over a given process table: the functions below use this
// platform's, tests give their own.
struct Checker
{
    std::function<PeerProcess(unsigned long pid)> inspect;
    // The process id of the socket's client; false when it cannot be read
    // or the client runs as another user.
    std::function<bool(long long pipe, unsigned long &pid)> client;
    Executables executables;

    bool trusted(long long pipe) const;
    // The accepted browser executable that trusted() admitted; empty when it
    // refuses.
    QString admitted(long long pipe) const;
    bool vexo(long long pipe) const;
};

PeerProcess inspect(unsigned long pid);
bool same(const QString &a, const QString &b);
bool trusted(long long pipe);
// The Vexo test of a new connection.
bool vexo(long long pipe);

// This platform's process table and accepted executables, read now.
Checker checker();
Executables executables();
// The same for the program at applicationFile.
Executables executables(const QString &applicationFile);

} // namespace VaultBrowserPeer
