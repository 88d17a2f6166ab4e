/*
 * Supplies the build and source folders fixed at compile time, and finds where a root-run test may
 * make its trees by checking every folder from the build folder up to the root.
 */
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

QString buildDir()
{
    return QStringLiteral(ZAFRELA_BUILD_DIR);
}

QString sourceDir()
{
    return QStringLiteral(ZAFRELA_SOURCE_DIR);
}

QString rootTreeBase()
{
    if (::geteuid() != 0)
        return buildDir();
    QString folder = QFileInfo(buildDir()).canonicalFilePath();
    while (!folder.isEmpty()) {
        struct stat status
        {
        };
        // Mode 0775 fails on group writing and 0750 on the missing walk-in bit for others.
        if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || status.st_uid != 0
            || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_mode & S_IXOTH) == 0)
            return QDir::rootPath();
        if (folder == QDir::rootPath())
            break;
        folder = QFileInfo(folder).path();
    }
    return buildDir();
}

} // namespace TestSupport
