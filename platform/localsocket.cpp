/*
 * Converts between Qt names and the encoded paths of the platform part, and starts a server only
 * when no other answers at its address. listen takes no lock itself, so its caller must hold a
 * NameLock across the check and the start.
 */
#include "platform/localsocket.h"

#include <QFile>
#include <QLocalServer>

namespace VaultLocalSocket {

QString address(const QString &name)
{
    const std::string path = Platform::address(QFile::encodeName(name).toStdString());
    return path.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(path));
}

NameLock::NameLock(const QString &name, int timeoutMs)
{
    const QString path = address(name);
    // Without an address the handle stays -1 and held() is false.
    if (!path.isEmpty())
        handle = Platform::lockName(QFile::encodeName(path).toStdString(), timeoutMs);
}

NameLock::~NameLock()
{
    Platform::unlockName(handle);
}

bool listen(QLocalServer &server, const QString &name)
{
    const QString path = address(name);
    if (path.isEmpty())
        return false;
    const std::string encoded = QFile::encodeName(path).toStdString();
    // The toolkit renames its socket over whatever has the name: check first.
    if (Platform::answers(encoded))
        return false;
    Platform::removeStale(encoded);
    return server.listen(path);
}

} // namespace VaultLocalSocket
