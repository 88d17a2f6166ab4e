#include "browser/vaultbrowserpeer.h"

#include <QDir>
#include <QFile>

namespace VaultBrowserPeer {

namespace {

QString normalised(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// A creator younger than its child holds a reused process id: it is not
// the process that started the child.
bool step(const Checker &checker, const PeerProcess &child, PeerProcess &creator)
{
    creator = checker.inspect(child.parentProcessId);
    return creator.creationTime != 0 && child.creationTime >= creator.creationTime;
}

bool qualifies(const Checker &checker, long long pipe, PeerProcess &client)
{
    unsigned long pid = 0;
    if (!checker.client || !checker.inspect || !checker.client(pipe, pid))
        return false;
    client = checker.inspect(pid);
    return client.creationTime != 0 && same(client.imagePath, checker.executables.interpreter);
}

// Whether child started after browser began running as that browser. A
// browser makes threads within moments of its start, long before it starts
// a host; a process that started the child and only then became the browser
// by exec has no thread that old.
bool startedAsBrowser(const PeerProcess &browser, const PeerProcess &child)
{
    return browser.threadTime != 0 && child.creationTime > browser.threadTime;
}

bool any(const QStringList &paths, const QString &path)
{
    for (const QString &candidate : paths) {
        if (same(candidate, path))
            return true;
    }
    return false;
}

} // namespace

bool same(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    // Paths that differ only in letter case are other files where the file
    // system says so.
    const Qt::CaseSensitivity letters = Platform::caseSensitivePaths() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    return normalised(a).compare(normalised(b), letters) == 0;
}

bool Checker::trusted(long long pipe) const
{
    return !admitted(pipe).isEmpty();
}

QString Checker::admitted(long long pipe) const
{
    PeerProcess client;
    if (!qualifies(*this, pipe, client))
        return {};
    PeerProcess candidate;
    if (!step(*this, client, candidate))
        return {};
    // Some browsers start their hosts through a command shell; one level
    // is skipped, never more. A shell has no threads that tell when it began
    // running as the shell, so the shell itself must have started after the
    // browser's run began: then the browser made it, and what it ran before
    // its exec was the browser's doing.
    PeerProcess launched = client;
    if (any(executables.shells, candidate.imagePath)) {
        PeerProcess creator;
        if (!step(*this, candidate, creator))
            return {};
        launched = candidate;
        candidate = creator;
    }
    if (!any(executables.browsers, candidate.imagePath) || !startedAsBrowser(candidate, launched))
        return {};
    return candidate.imagePath;
}

bool Checker::vexo(long long pipe) const
{
    if (executables.vexo.isEmpty())
        return false;
    PeerProcess client;
    PeerProcess creator;
    return qualifies(*this, pipe, client) && step(*this, client, creator) && same(creator.imagePath, executables.vexo)
        && startedAsBrowser(creator, client);
}

PeerProcess inspect(unsigned long pid)
{
    const Platform::Process process = Platform::inspect(pid);
    PeerProcess record;
    record.processId = process.processId;
    record.parentProcessId = process.parentProcessId;
    record.imagePath = QFile::decodeName(QByteArray::fromStdString(process.imagePath));
    record.creationTime = process.creationTime;
    record.threadTime = process.threadTime;
    return record;
}

Checker checker()
{
    Checker result;
    result.inspect = &inspect;
    result.client = &Platform::client;
    result.executables = executables();
    return result;
}

bool trusted(long long pipe)
{
    return checker().trusted(pipe);
}

bool vexo(long long pipe)
{
    return checker().vexo(pipe);
}

} // namespace VaultBrowserPeer
