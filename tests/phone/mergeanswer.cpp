// Answers the phone tests with the desktop's own code: one JSON request per
// line on standard input, one compact JSON answer per line on standard
// output. {"op":"merge","base":[..],"local":[..],"remote":[..]} answers the
// merged list; {"op":"compact","value":{..}} the object as the merge writes
// it into a conflict id; {"op":"same","a":..,"b":..} whether the merge takes
// the two values for equal.
#include "sync/vaultmobile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <iostream>
#include <string>

using namespace Qt::StringLiterals;

namespace {

QByteArray answer(const QJsonObject &request)
{
    const QString op = request.value("op"_L1).toString();
    if (op == "merge"_L1) {
        const QJsonArray merged
            = VaultMobile::merge(request.value("base"_L1).toArray(), request.value("local"_L1).toArray(),
                                 request.value("remote"_L1).toArray());
        return QJsonDocument(merged).toJson(QJsonDocument::Compact);
    }
    if (op == "compact"_L1)
        return QJsonDocument(request.value("value"_L1).toObject()).toJson(QJsonDocument::Compact);
    if (op == "same"_L1)
        return VaultMobile::same(request.value("a"_L1), request.value("b"_L1)) ? "true" : "false";
    return "null";
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        QJsonParseError error;
        const QJsonDocument request = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        const QByteArray reply = error.error == QJsonParseError::NoError ? answer(request.object()) : "null";
        std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}
