#include "appdata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace AppData {

QString folder()
{
    QString program = QCoreApplication::applicationDirPath();
    // A build folder has the engine scripts beside the program.
    if (QFileInfo(program + "/bridge"_L1).isDir())
        return program;
    return QDir::cleanPath(program + u'/' + QLatin1StringView(ZAFRELA_DATA_FROM_APPDIR));
}

QString path(QStringView relative)
{
    return folder() + u'/' + relative.toString();
}

} // namespace AppData
