#pragma once

#include "storage/bridge.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// A site's passkey options as the browser extension forwards them, and a
// passkey the real engine made from them.
namespace PasskeyOptions {

inline const QString UserId = QStringLiteral("dXN1YXJpby0x");
// The user handle of another account on the same site.
inline const QString OtherUserId = QStringLiteral("b3RyYS1jdWVudGE");

inline QJsonObject creation(const QJsonArray &excluded = {}, const QString &userId = UserId)
{
    return QJsonObject{
        {QStringLiteral("rp"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("Ejemplo")},
                     {QStringLiteral("id"), QStringLiteral("example.com")}}},
        {QStringLiteral("user"),
         QJsonObject{{QStringLiteral("id"), userId},
                     {QStringLiteral("name"), QStringLiteral("ana@ejemplo.es")},
                     {QStringLiteral("displayName"), QStringLiteral("Ana")}}},
        {QStringLiteral("challenge"), QStringLiteral("Y2hhbGxlbmdlLWRlLXBydWViYS0zMg")},
        {QStringLiteral("pubKeyCredParams"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("public-key")}, {QStringLiteral("alg"), -7}}}},
        {QStringLiteral("excludeCredentials"), excluded},
    };
}

inline QJsonObject signIn(const QJsonArray &allowed = {})
{
    return QJsonObject{
        {QStringLiteral("challenge"), QStringLiteral("Y2hhbGxlbmdlLWRlLXBydWViYS0zMg")},
        {QStringLiteral("rpId"), QStringLiteral("example.com")},
        {QStringLiteral("allowCredentials"), allowed},
    };
}

// A passkey the real engine made for https://example.com, as a site would
// have registered it for the account of this user handle.
inline QJsonObject made(const QString &userId = UserId)
{
    QJsonObject reply;
    QString error;
    if (!bridge(QJsonObject{{QStringLiteral("op"), QStringLiteral("vault_passkey_create")},
                            {QStringLiteral("origin"), QStringLiteral("https://example.com")},
                            {QStringLiteral("options"), creation({}, userId)}},
                reply, error))
        qWarning("engine refused to create a passkey: %s", qPrintable(error));
    return reply.value(QStringLiteral("entry")).toObject();
}

} // namespace PasskeyOptions
